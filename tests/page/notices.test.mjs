// What the program tells a page that starts after it happened: the model download's last state and
// the settings file refused at start, each in the page's language.

import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, closeBrowser, defaultSettings } from './support/harness.mjs';

after(closeBrowser);

const english = { get_settings: { value: { ...defaultSettings, ui_lang: 'en' } } };
const banner = (h) => h.run(() => ({
  shown: !document.getElementById('model-banner').classList.contains('hidden'),
  text: document.getElementById('model-text').textContent,
  track: !document.getElementById('model-prog').parentElement.classList.contains('hidden'),
}));

test('a download that failed before the page started shows as failed, in the stored language', async (t) => {
  const failed = 'не удалось скачать модель распознавания ни с одного адреса: нет сети';
  const ru = await openPage(t, { answers: { model_ready: { value: false } }, kept: { 'model-error': failed } });
  assert.deepEqual(await banner(ru), { shown: true, track: false,
    text: 'Не удалось скачать модель распознавания — попробую ещё раз через несколько минут.' });

  const en = await openPage(t, { answers: { model_ready: { value: false }, ...english }, kept: { 'model-error': failed } });
  assert.equal(await en.run(() => document.documentElement.lang), 'en');
  assert.deepEqual(await banner(en), { shown: true, track: false,
    text: "Couldn't download the speech model — will retry in a few minutes." });
  // A flag click forms it again; a download under way keeps its percentage and bar.
  await en.click('.flag[data-lang="ru"]');
  assert.equal((await banner(en)).text, 'Не удалось скачать модель распознавания — попробую ещё раз через несколько минут.');
  await en.emit('model-progress', [287020598, 574041195]);
  await en.click('.flag[data-lang="en"]');
  assert.deepEqual(await banner(en), { shown: true, track: true,
    text: 'Downloading the speech model: 50% You can already record.' });
  await en.emit('model-ready', null);
  await en.click('.flag[data-lang="ru"]');
  assert.equal((await banner(en)).shown, false);
});

test('a refused settings file is told with its reason and where it is kept, until closed', async (t) => {
  const refused = {
    path: '/home/u/.config/corvanta-ai/settings.json',
    reason: 'invalid type: string "yes", expected a boolean at line 5 column 21',
    kept_as: '/home/u/.config/corvanta-ai/settings.json.bad',
  };
  const h = await openPage(t, { kept: { 'settings-refused': refused } });
  const notice = () => h.run(() => ({
    shown: !document.getElementById('settings-notice').classList.contains('hidden'),
    text: document.getElementById('settings-notice-text').textContent,
  }));
  assert.deepEqual(await notice(), { shown: true,
    text: '⚠ Файл настроек /home/u/.config/corvanta-ai/settings.json не подошёл (invalid type: string "yes", expected a boolean at line 5 column 21), поэтому сейчас действуют настройки по умолчанию. Проверьте поля в настройках, прежде чем сохранять: при первом сохранении прежний файл будет сохранён как /home/u/.config/corvanta-ai/settings.json.bad.' });
  await h.click('.flag[data-lang="en"]');
  assert.deepEqual(await notice(), { shown: true,
    text: '⚠ The settings file /home/u/.config/corvanta-ai/settings.json could not be used (invalid type: string "yes", expected a boolean at line 5 column 21), so the defaults are in effect. Check the fields in Settings before saving: the first save keeps the old file as /home/u/.config/corvanta-ai/settings.json.bad.' });
  await h.click('#settings-notice-close');
  assert.equal((await notice()).shown, false);
  await h.click('.flag[data-lang="ru"]');
  assert.equal((await notice()).shown, false);
  assert.deepEqual(h.errors, []);

  // Nothing refused: no notice.
  const good = await openPage(t);
  assert.equal(await good.shown('#settings-notice'), false);
});
