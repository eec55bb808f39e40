// Runs in the window's page (the body of an async function, after `const lab = {...};`): logs in,
// goes through the Hub wizard's steps 1 and 2 against the lab, then shows the page dark and in
// Chinese for the screenshot. Answers what it saw; no password and no code leave the page.
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const $ = (id) => document.querySelector(`[data-testid="${id}"]`);
async function until(what, read, ms = 90000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = read();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}
function type(el, value) {
  el.value = value;
  el.dispatchEvent(new Event('input', { bubbles: true }));
}
const frame = () => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
const seen = {};

type(await until('login form', () => document.querySelector('#login-username')), lab.login.name);
type(document.querySelector('#login-password'), lab.login.password);
$('login-submit').click();
await until('the wizard', () => $('hub-wizard'));
seen.step1 = { step: $('hub-step').dataset.step, title: $('hub-step-title').textContent };

type($('orv-host'), lab.orv.host);
type($('orv-user'), lab.orv.user);
type($('orv-password'), lab.orv.password);
type($('hub-ip'), lab.hub.ip);
type($('hub-user'), lab.hub.user);
type($('hub-password'), lab.hub.password);
await frame();
seen.nextBeforeSbc = $('next').disabled;
type($('sbc-ip'), lab.sbc);
await frame();
seen.nextAfterSbc = $('next').disabled;
$('test-orv').click();
seen.orvTest = (await until('the ORV test', () => $('orv-test-result'))).textContent;
$('test-hub').click();
seen.hubTest = (await until('the Hub test', () => $('hub-test-result'))).textContent.trim();
const stored = localStorage.getItem('hubExpansionConfig') ?? '';
seen.storedHost = JSON.parse(stored).orvHost;
seen.storedSecret = [lab.orv.password, lab.hub.password].some((p) => stored.includes(p));

$('next').click();
await until('step 2', () => $('hub-step').dataset.step === '2');
seen.step2 = { title: $('hub-step-title').textContent, nextDisabled: $('next').disabled };
$('fetch-config').click();
await until('the fetched record', () => $('fetched-config'));
seen.regionKey = $('region-key').textContent;
seen.authCodeShown = $('auth-code').value === lab.authCode;
seen.nextAfterFetch = $('next').disabled;
seen.codeStored = (localStorage.getItem('hubExpansionConfig') ?? '').includes(lab.authCode);

// the screenshot: dark and in Chinese
$('theme-toggle').click();
$('language-toggle').click();
await document.fonts.ready;
await sleep(500);
await frame();
seen.theme = document.documentElement.getAttribute('data-theme');
seen.step2Chinese = $('hub-step-title').textContent;
return seen;
