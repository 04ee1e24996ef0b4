// Drives the sharing page in headless Chromium through login, search, the
// viewer and sign-out in each of its languages. Usage:
//   node page_flow.mjs <base url> <access code> <ui folder>
import { createRequire } from 'node:module';
import { join } from 'node:path';

const [base, code, uiDir] = process.argv.slice(2);
const { chromium } = createRequire(join(uiDir, 'package.json'))('playwright-core');

const TEXTS = {
  en: { loginHint: 'Enter the access code from the Tovimar host to search this library.', wrong: 'Wrong access code.',
        idle: "Search the shared library by describing what you're looking for.", short: 'Type at least 2 characters.',
        clip: 'Download clip', file: 'Download original', placeholder: 'Describe a shot, e.g. sunset over the ocean' },
  zh: { loginHint: '输入 Tovimar 主机上显示的访问码，即可搜索此媒体库。', wrong: '访问码错误。',
        idle: '用一句话描述你要找的画面，搜索共享媒体库。', short: '至少输入 2 个字符。', clip: '下载片段', file: '下载原文件',
        placeholder: '描述你要找的画面，例如：海边日落' },
  es: { loginHint: 'Introduce el código de acceso del equipo con Tovimar para buscar en esta biblioteca.',
        wrong: 'Código incorrecto.', idle: 'Busca en la biblioteca compartida describiendo lo que necesitas.',
        short: 'Escribe al menos 2 caracteres.', clip: 'Descargar fragmento', file: 'Descargar original',
        placeholder: 'Describe una toma, p. ej. atardecer sobre el mar' },
  de: { loginHint: 'Gib den Zugangscode vom Tovimar-Rechner ein, um diese Mediathek zu durchsuchen.',
        wrong: 'Falscher Zugangscode.', idle: 'Durchsuche die geteilte Mediathek, indem du beschreibst, was du suchst.',
        short: 'Mindestens 2 Zeichen eingeben.', clip: 'Clip herunterladen', file: 'Original herunterladen',
        placeholder: 'Beschreibe eine Aufnahme, z. B. Sonnenuntergang am Meer' },
};
const MARKUP = '<img src=x onerror=alert(1)>.mp4';

function check(cond, what) {
  if (!cond) throw new Error(what);
}
async function text(page, sel) {
  return (await page.locator(sel).textContent())?.trim() ?? '';
}

const browser = await chromium.launch({
  executablePath: process.env.TOVIMAR_CHROMIUM ?? '/usr/bin/chromium',
  headless: true,
  args: ['--headless', '--no-sandbox', '--disable-background-networking', '--disable-component-update', '--no-first-run',
         '--autoplay-policy=no-user-gesture-required'],
});
try {
  for (const [lang, T] of Object.entries(TEXTS)) {
    const context = await browser.newContext();
    const page = await context.newPage();
    const dialogs = [];
    page.on('dialog', (d) => { dialogs.push(d.message()); void d.dismiss(); });
    let searches = 0;
    page.on('request', (r) => { if (r.url().endsWith('/api/search')) searches++; });
    const where = (s) => `${lang}: ${s}`;

    await page.goto(`${base}/?lang=${lang}`);
    await page.locator('#login').waitFor({ state: 'visible' });
    check(await page.evaluate(() => document.documentElement.lang) === lang, where('document language'));
    check(await text(page, '#login p') === T.loginHint, where('login hint'));

    await page.fill('#code', '000000');
    await page.click('#loginForm button');
    await page.waitForFunction((t) => document.getElementById('loginMsg').textContent === t, T.wrong);

    await page.fill('#code', code);
    await page.click('#loginForm button');
    await page.locator('#app').waitFor({ state: 'visible' });
    check(await text(page, '#status') === T.idle, where('idle text'));
    check(await page.getAttribute('#q', 'placeholder') === T.placeholder, where('placeholder'));

    await page.fill('#q', ' a ');
    await page.click('#searchForm button');
    check(await text(page, '#status') === T.short, where('short text'));
    check(searches === 0, where('a short query was sent'));

    await page.fill('#q', 'sunset');
    await page.click('#searchForm button');
    await page.locator('.card').nth(3).waitFor();
    const names = await page.locator('.card .name').allTextContents();
    check(names.length === 4, where(`cards: ${names.length}`));
    check(names[3] === MARKUP, where(`markup name shown as text: ${names[3]}`));
    check(await page.locator('img[src="x"], b').count() === 0, where('library text became markup'));
    check((await page.locator('.card .sub').nth(0).textContent()) === '\u201chello there\u201d', where('speech line'));
    check((await page.locator('.card .sub').nth(1).textContent()) === 'a red screen', where('caption line'));
    check(await page.locator('.card').nth(2).locator('.badge').count() === 0, where('photo has no time badge'));
    check((await page.locator('.card .badge').nth(0).textContent()) === '0:01 - 0:04', where('time badge'));

    await page.locator('.card').nth(0).click();
    await page.locator('#viewer[open]').waitFor();
    check(await text(page, '#clipLink') === `${T.clip} (0:01 - 0:04)`, where('clip link text'));
    check((await page.getAttribute('#clipLink', 'href')).endsWith('?start=1.000&end=3.500'), where('clip link target'));
    check((await page.getAttribute('#media video', 'src')).endsWith('#t=1.00,3.50'), where('media fragment'));
    check(await text(page, '#fileLink') === T.file, where('file link'));
    await page.click('#closeBtn');
    await page.locator('#viewer[open]').waitFor({ state: 'detached' });

    await page.locator('.card').nth(2).click();
    await page.locator('#viewer[open]').waitFor();
    check(await page.locator('#clipLink').isHidden(), where('photo has no clip link'));
    check(await page.locator('#fileLink.primary').count() === 1, where('photo download is the primary action'));
    await page.keyboard.press('Escape');
    await page.locator('#viewer[open]').waitFor({ state: 'detached' });

    await page.locator('.card').nth(3).click();
    await page.locator('#viewer[open]').waitFor();
    check(await text(page, '#vname') === MARKUP, where('viewer name'));
    check(await text(page, '#vsub') === '\u201c<b>bold</b>\u201d', where('viewer speech as text'));
    await page.click('#closeBtn');

    await page.click('#logout');
    await page.locator('#login').waitFor({ state: 'visible' });
    await page.waitForTimeout(300);  // give any injected handler the chance to run
    check(dialogs.length === 0, where(`a dialog opened: ${dialogs.join(', ')}`));
    check(await page.evaluate(() => typeof window.alertCalled) === 'undefined', where('script ran'));
    await context.close();
  }
  // A language without texts: English texts, the document keeps the code.
  const context = await browser.newContext();
  const page = await context.newPage();
  await page.goto(`${base}/?lang=fr`);
  await page.locator('#login').waitFor({ state: 'visible' });
  check(await page.evaluate(() => document.documentElement.lang) === 'fr', 'fr: document language');
  check(await text(page, '#login p') === TEXTS.en.loginHint, 'fr: English texts');
  await context.close();
  console.log('page flow ok');
} finally {
  await browser.close();
}
