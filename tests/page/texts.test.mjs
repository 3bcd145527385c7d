// The two string tables, the language switch and where the language comes from.

import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, closeBrowser, defaultSettings } from './support/harness.mjs';

after(closeBrowser);

const signedIn = { value: { email: 'a@b.c', name: 'Анна', telegram_linked: false, bot_username: '' } };

test('both halves hold the same keys in the same order, of the same kind', async (t) => {
  const h = await openPage(t);
  const got = await h.run(() => {
    const kind = (v) => (typeof v === 'function' ? 'function' : typeof v === 'object' ? 'table' : typeof v);
    const ru = Object.keys(L.ru);
    const en = Object.keys(L.en);
    return {
      ru, en,
      kinds: ru.map((k) => [kind(L.ru[k]), kind(L.en[k])]),
      nested: ['st', 'fu_kind', 'fu_st'].map((k) => [Object.keys(L.ru[k]), Object.keys(L.en[k])]),
      functions: ru.filter((k) => kind(L.ru[k]) === 'function'),
      empty: ru.filter((k) => L.ru[k] === '' || L.en[k] === ''),
    };
  });
  assert.equal(got.ru.length, 158);  // 153 texts, the disk warning, copy_fail, the two notes of a transcript loaded short, the refused settings file
  assert.deepEqual(got.en, got.ru);
  for (const [i, [a, b]] of got.kinds.entries()) assert.equal(a, b, got.ru[i]);
  for (const [a, b] of got.nested) assert.deepEqual(a, b);
  assert.deepEqual(got.functions, ['support_done', 'chats_help', 'warn_write', 'model_dl', 'model_err', 'settings_refused', 'fu_prev', 'fu_left',
    'topic', 'saved_to', 'saved_cut', 'shared', 'rename_prompt', 'tx_found', 'g_done', 't_from']);
  assert.deepEqual(got.empty, []);
});

test('every keyed element of the markup has a text in both languages', async (t) => {
  const h = await openPage(t);
  const got = await h.run(() => {
    const keys = (attr) => [...document.querySelectorAll(`[${attr}]`)].map((e) => e.getAttribute(attr));
    const missing = [];
    for (const l of ['ru', 'en']) {
      for (const k of [...keys('data-t'), ...keys('data-ph')]) if (typeof L[l][k] !== 'string') missing.push(l + ':' + k);
    }
    // The markup carries the Russian texts until a language is applied.
    const stale = [...document.querySelectorAll('[data-t]')].filter((e) => e.textContent !== L.ru[e.dataset.t])
      .map((e) => e.dataset.t);
    const stalePh = [...document.querySelectorAll('[data-ph]')].filter((e) => e.placeholder !== L.ru[e.dataset.ph])
      .map((e) => e.dataset.ph);
    return { t: keys('data-t').length, ph: keys('data-ph').sort(), missing, stale, stalePh };
  });
  assert.equal(got.t, 55);
  assert.deepEqual(got.ph, ['ph_login', 'ph_pass', 'search_ph', 'support_ph']);
  assert.deepEqual(got.missing, []);
  // The sign-in view was applied in Russian already; everything reads as in the table.
  assert.deepEqual(got.stale, []);
  assert.deepEqual(got.stalePh, []);
});

test('the function texts at their edge values, the nested tables and the status notes', async (t) => {
  const h = await openPage(t);
  // each language as its flag chooses it
  const per = [];
  for (const l of ['ru', 'en']) {
    await h.pickLang(l);
    per.push(await h.run(() => ({
      left0: t('fu_left', 0),
      left3: t('fu_left', 3),
      found0: t('tx_found', 0),
      dlNull: t('model_dl', null),
      dl0: t('model_dl', 0),
      bot: t('chats_help', 'bot'),
      done: t('support_done', 0),
      media: [codeText('st', 'media'), codeText('st', 'queued'), codeText('st', 'weird')],
      fuSt: codeText('fu_st', 'archived'),
      notes: [noteText('✓ Итог готовится — придёт через минуту'), noteText('⚠ Не отправлено: сеть'),
              noteText('✓ Итог готовится — придёт через минуту!')],
    })));
  }
  const got = Object.fromEntries(Object.keys(per[0]).map((k) => [k, per.map((p) => p[k])]));
  got.missing = await h.run(() => t('no_such_key'));
  assert.deepEqual(got.left0, ['Всё с прошлого раза обсудили ✓', 'Everything from last time was covered ✓']);
  assert.deepEqual(got.left3, ['Ещё не прозвучало: 3', 'Not brought up yet: 3']);
  assert.deepEqual(got.found0, ['не найдено', 'not found']);
  assert.deepEqual(got.dlNull, ['Скачиваю модель распознавания речи… Записывать уже можно.',
    'Downloading the speech model… You can already record.']);
  assert.deepEqual(got.dl0, ['Скачиваю модель распознавания речи: 0% Записывать уже можно.',
    'Downloading the speech model: 0% You can already record.']);
  assert.match(got.bot[0], /^Добавьте bot в рабочий чат/);
  assert.match(got.bot[1], /^Add bot to a team chat/);
  assert.deepEqual(got.done, ['Отправлено (№0). Посмотрим и ответим.', "Sent (#0). We'll take a look."]);
  assert.deepEqual(got.media, [['в очереди', 'в очереди', 'weird'], ['queued', 'queued', 'weird']]);
  assert.deepEqual(got.fuSt, ['archived', 'archived']);
  assert.equal(got.missing, undefined);
  assert.deepEqual(got.notes, [
    ['✓ Итог готовится — придёт через минуту', '⚠ Не отправлено: сеть', '✓ Итог готовится — придёт через минуту!'],
    ['✓ Summary is being prepared — ready in about a minute', '⚠ Не отправлено: сеть',
     '✓ Итог готовится — придёт через минуту!'],
  ]);
});

// ui_lang decides the language: exactly "en" is English, anything else Russian.
for (const [ui_lang, want] of [['en', 'en'], ['ru', 'ru'], ['', 'ru'], ['EN', 'ru'], [undefined, 'ru']]) {
  test(`settings with ui_lang ${JSON.stringify(ui_lang)} come up in ${want}`, async (t) => {
    const h = await openPage(t, { answers: { get_settings: { value: { ...defaultSettings, ui_lang } }, me: signedIn } });
    const got = await h.run(() => ({
      root: document.documentElement.lang, tab: document.querySelector('[data-t="tab_rec"]').textContent,
      on: [...document.querySelectorAll('.flag.on')].map((f) => f.dataset.lang),
      gear: document.getElementById('open-settings').title,
    }));
    assert.equal(got.root, want);
    assert.equal(got.tab, want === 'en' ? 'Record' : 'Запись');
    assert.deepEqual(got.on, [want]);
    assert.equal(got.gear, want === 'en' ? 'Settings' : 'Настройки');
  });
}

test('with English stored the boot view reads Russian until the account answers, and no flag is lit', async (t) => {
  const h = await openPage(t, {
    answers: { get_settings: { value: { ...defaultSettings, ui_lang: 'en' } }, me: { hold: true } },
    clock: new Date('2024-03-05T10:00:00Z'),
  });
  assert.equal(await h.text('[data-t="boot"]'), 'Подключаюсь…');
  assert.equal(await h.run(() => document.querySelectorAll('.flag.on').length), 0);
  await h.clock.runFor(5000);
  assert.equal(await h.shown('#boot-hint'), true);
  assert.match(await h.text('#boot-hint'), /^Если система просит разблокировать связку ключей/);
  const [call] = await h.held('me');
  await h.release(call.id, signedIn);
  assert.equal(await h.text('[data-t="tab_meetings"]'), 'Meetings');
  assert.equal(await h.run(() => document.querySelectorAll('.flag.on').length), 1);
});

test('fast flag clicks keep one write in flight and store the language shown last', async (t) => {
  const h = await openPage(t, { answers: { me: signedIn, set_ui_lang: { hold: true } } });
  for (const l of ['en', 'ru', 'en', 'ru', 'en']) await h.page.click(`.flag[data-lang="${l}"]`);
  assert.equal(await h.text('[data-t="tab_rec"]'), 'Record');
  let held = await h.held('set_ui_lang');
  assert.deepEqual(held.map((c) => c.args), [{ lang: 'en' }]);
  await h.release(held[0].id, { value: null });
  held = await h.held('set_ui_lang');
  // The clicks in between are dropped; the last one goes next.
  assert.deepEqual(held.map((c) => c.args), [{ lang: 'en' }]);
  await h.page.click('.flag[data-lang="ru"]');
  // A failed write does not stop the ones after it.
  await h.release(held[0].id, { error: 'нет места на диске' });
  held = await h.held('set_ui_lang');
  assert.deepEqual(held.map((c) => c.args), [{ lang: 'ru' }]);
  await h.release(held[0].id, { value: null });
  assert.deepEqual((await h.calls('set_ui_lang')).map((c) => c.args.lang), ['en', 'en', 'ru']);
  assert.equal(await h.text('[data-t="tab_rec"]'), 'Запись');
  assert.equal(await h.shown('#err'), false);
});

test('a flag switches the page at once, the boot screen included', async (t) => {
  const h = await openPage(t, { answers: { me: { hold: true } } });
  await h.page.click('.flag[data-lang="en"]');
  assert.equal(await h.text('[data-t="boot"]'), 'Connecting…');
  assert.equal(await h.run(() => document.documentElement.lang), 'en');
  assert.equal(await h.run(() => document.getElementById('pw-login').placeholder), 'Username');
});
