// The sign-in screen: Telegram attempts, login and password, the e-mail code, and sending the log.

import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { openPage, closeBrowser } from './support/harness.mjs';

after(closeBrowser);

const account = { value: { email: null, name: 'Анна', telegram_linked: true, bot_username: '' } };
const tgWait = 'Откроется Telegram — нажмите там Start, затем «Войти». Жду подтверждения… Telegram не открылся — нажмите кнопку ещё раз.';

async function mainShown(h) {
  return h.run(() => !document.getElementById('main-view').classList.contains('hidden') && document.getElementById('login-view').classList.contains('hidden'));
}

test('Telegram pressed twice: one waiting text, only the second attempt reports', async (t) => {
  const h = await openPage(t, { answers: { telegram_login: { hold: true } } });
  await h.page.click('#tg-login');
  await h.page.click('#tg-login');
  assert.equal(await h.text('#tg-wait'), tgWait);
  const [first, second] = await h.held('telegram_login');
  // The program ends the superseded call with an empty error text.
  await h.release(first.id, { error: '' });
  assert.equal(await h.text('#tg-wait'), tgWait);
  await h.release(second.id, { error: 'Вход отклонён в Telegram' });
  assert.equal(await h.text('#tg-wait'), '');
  assert.equal(await h.text('#err'), 'Вход отклонён в Telegram');
});

test('a superseded attempt that fails late changes nothing; a success shows the main view', async (t) => {
  const h = await openPage(t, { answers: { telegram_login: { hold: true } } });
  await h.page.click('#tg-login');
  await h.page.click('#tg-login');
  const [first, second] = await h.held('telegram_login');
  await h.answer('me', account);
  await h.release(second.id, { value: null });
  assert.equal(await mainShown(h), true);
  assert.equal(await h.text('#tg-wait'), '');
  await h.release(first.id, { error: 'Время на подтверждение вышло, попробуйте ещё раз' });
  assert.equal(await h.text('#err'), '');
  assert.equal(await h.text('#tg-wait'), '');
});

test('password sign-in: blank fields send nothing; a failure keeps the fields; a success empties the password', async (t) => {
  const h = await openPage(t, { answers: { password_auth: { error: 'Неверный логин или пароль' } } });
  for (const [login, pass] of [['', ''], ['   ', 'secret'], ['anna', '']]) {
    await h.page.fill('#pw-login', login);
    await h.page.fill('#pw-pass', pass);
    await h.page.click('#pw-in');
    assert.equal(await h.text('#err'), 'Введите логин и пароль');
  }
  assert.equal(await h.count('password_auth'), 0);

  await h.page.fill('#pw-login', '  anna  ');
  await h.page.fill('#pw-pass', '   ');
  await h.page.click('#pw-new');
  assert.deepEqual((await h.calls('password_auth')).map((c) => c.args),
    [{ login: 'anna', password: '   ', create: true }]);
  assert.equal(await h.text('#err'), 'Неверный логин или пароль');
  assert.deepEqual(await h.run(() => [document.getElementById('pw-login').value, document.getElementById('pw-pass').value, document.getElementById('pw-in').disabled, document.getElementById('pw-new').disabled]),
    ['  anna  ', '   ', false, false]);

  await h.answer('password_auth', { value: null });
  await h.answer('me', account);
  await h.page.fill('#pw-pass', 'secret1');
  await h.page.press('#pw-pass', 'Enter');
  assert.equal(await mainShown(h), true);
  assert.deepEqual(await h.run(() => [document.getElementById('pw-login').value, document.getElementById('pw-pass').value]), ['  anna  ', '']);
  assert.equal(await h.text('#err'), '');
});

test('while a password call is pending the buttons are disabled and Enter sends nothing more', async (t) => {
  const h = await openPage(t, { answers: { password_auth: { hold: true }, me: [{ value: null }, { hold: true }] } });
  await h.page.fill('#pw-login', 'anna');
  await h.page.fill('#pw-pass', 'secret1');
  await h.page.press('#pw-pass', 'Enter');
  await h.page.press('#pw-pass', 'Enter');
  await h.page.press('#pw-login', 'Enter');
  assert.equal(await h.count('password_auth'), 1);
  assert.deepEqual(await h.run(() => [document.getElementById('pw-in').disabled, document.getElementById('pw-new').disabled]), [true, true]);
  const [call] = await h.held('password_auth');
  await h.release(call.id, { value: null });
  // Still disabled during the refresh that follows the sign-in.
  assert.deepEqual(await h.run(() => [document.getElementById('pw-in').disabled, document.getElementById('pw-new').disabled]), [true, true]);
  const [me] = await h.held('me');
  await h.release(me.id, account);
  assert.deepEqual(await h.run(() => [document.getElementById('pw-in').disabled, document.getElementById('pw-new').disabled]), [false, false]);
});

test('e-mail code: the code box opens, a given code is filled in, verify signs in', async (t) => {
  const h = await openPage(t, { answers: { login: [{ value: null }, { value: '123456' }] } });
  assert.equal(await h.run(() => document.querySelector('details.other').classList.contains('hidden')), true);
  await h.run(() => { document.getElementById('email').value = 'a@b.c'; document.getElementById('send').click(); });
  assert.deepEqual((await h.calls('login')).map((c) => c.args), [{ email: 'a@b.c' }]);
  assert.deepEqual(await h.run(() => [document.getElementById('code-box').classList.contains('hidden'), document.getElementById('code').value]), [false, '']);
  await h.run(() => document.getElementById('send').click());
  assert.equal(await h.run(() => document.getElementById('code').value), '123456');
  await h.answer('verify', { error: 'Неверный или просроченный код' });
  await h.run(() => document.getElementById('verify').click());
  assert.equal(await h.text('#err'), 'Неверный или просроченный код');
  await h.answer('verify', { value: null });
  await h.answer('me', account);
  await h.run(() => document.getElementById('verify').click());
  assert.deepEqual((await h.calls('verify')).at(-1).args, { email: 'a@b.c', code: '123456' });
  assert.equal(await mainShown(h), true);
  assert.equal(await h.run(() => document.querySelector('details.other').classList.contains('hidden')), true);
});

// The prompt's answer: cancel (null), empty, or text; and what the result line shows.
for (const [name, answer, reply, note, line, toast] of [
  ['cancelled', null, null, null, '', ''],
  ['empty', '', { value: 17 }, '[экран входа] ', 'Отправлено (№17). Посмотрим и ответим.', ''],
  ['a note', ' не слышно ', { value: 0 }, '[экран входа]  не слышно ', 'Отправлено (№0). Посмотрим и ответим.', ''],
  ['failing', 'x', { error: 'нет папки журнала' }, '[экран входа] x', '', 'нет папки журнала'],
]) {
  test(`sending the log from the sign-in screen: ${name}`, async (t) => {
    const h = await openPage(t, { answers: { send_log: reply } });
    h.page.once('dialog', (d) => (answer === null ? d.dismiss() : d.accept(answer)));
    await h.page.click('#login-log');
    await h.settle();
    const sent = (await h.calls('send_log')).map((c) => c.args.note);
    assert.deepEqual(sent, note === null ? [] : [note]);
    assert.equal(await h.text('#login-log-sent'), line);
    assert.equal(await h.text('#err'), toast);
    assert.equal(await h.run(() => location.hash), '');
  });
}

test('overlapping log sends through one line: the line shows the latest answer, every failure is told', async (t) => {
  const h = await openPage(t, { answers: { send_log: { hold: true } } });
  // two reports sent from the sign-in screen, one after the other
  const report = async (note) => {
    await h.run((n) => { window.prompt = () => n; }, note);
    await h.click('#login-log');
  };
  for (const note of ['a', 'b']) await report(note);
  assert.equal(await h.text('#login-log-sent'), 'Отправляю…');
  const [a, b] = await h.held('send_log');
  await h.release(b.id, { value: 2 });
  await h.release(a.id, { error: 'сеть недоступна' });
  assert.equal(await h.text('#login-log-sent'), 'Отправлено (№2). Посмотрим и ответим.');
  // the replaced send did not reach the service, and says so
  assert.equal(await h.text('#err'), 'сеть недоступна');
  assert.deepEqual((await h.calls('send_log')).map((c) => c.args.note), ['[экран входа] a', '[экран входа] b']);
  // the other order: the replaced one fails while the newer still waits, whose line stays
  for (const note of ['c', 'd']) await report(note);
  const [c] = await h.held('send_log');
  await h.release(c.id, { error: 'нет папки журнала' });
  assert.equal(await h.text('#login-log-sent'), 'Отправляю…');
  assert.equal(await h.text('#err'), 'нет папки журнала');
});
