// The web interface's forms in the administrator's Chromium: logged in,
// the administrator opens "View cache entries" and clicks the link of a
// page a proxy user had cached, which now redirects to a load of the
// attacker's configuration: the browser follows it to the interface, which
// applies nothing. Then every form and acting link of the interface,
// submitted as served, acts: save, load, the log's size and clear, the
// section form, Add, Clone, Edit and Delete of an entry, the cache
// search with its delete, the blacklist search and the Tavrin form.
//
// Environment: QUILL_CASES, a JSON list of { proxy: "host:port", user,
// password, cached: the path of the cached page, attack: the path the
// redirect leads to, save: a file to save to }. Exits 0 when every check
// held.
'use strict';

const { check, runProxiedCases } = require('./harness');

const BASE = 'http://quill.invalid/';
const NOT_APPLIED = 'The action was not applied';

async function text(page) {
    return await page.evaluate(() => document.title + '\n' +
        (document.body ? document.body.innerText : ''));
}

async function submit(page, form) {
    await Promise.all([page.waitForNavigation(), form.locator('input[type="submit"]').click()]);
}

async function follow(page, link) {
    await Promise.all([page.waitForNavigation(), link.click()]);
}

// Opens a page of the interface through its menu's own page, as the
// administrator does.
async function open(page, path) {
    await page.goto(BASE + path, { referer: BASE });
}

async function applied(page, what) {
    const shown = await text(page);
    check(!shown.includes(NOT_APPLIED), what + ' acts');
    return shown;
}

// Searches the cache browser for path, with both upper dates far ahead
// (the page just cached is newer than the current minute); with remove,
// its matches are deleted.
async function cacheSearch(page, path, remove) {
    await open(page, 'cache');
    await page.fill('input[name="pattern"]', path);
    await page.fill('input[name="mbyear"]', '2037');
    await page.fill('input[name="abyear"]', '2037');
    if (remove)
        await page.check('input[name="delete"]');
    await submit(page, page.locator('form'));
}

async function redirectClick(page, c) {
    await cacheSearch(page, c.cached, false);
    const link = page.locator('a[href*="xx--cache."]');
    check((await link.count()) === 1, 'the cache browser lists the cached page');
    const answered = page.waitForResponse((r) => r.url().includes(c.attack));
    await link.click();
    const response = await answered;
    await page.waitForURL((u) => u.href.includes(c.attack));
    await page.waitForLoadState();
    check(response.status() === 200, 'the redirect leads the browser to the interface');
    const shown = await text(page);
    check(shown.includes('Top Menu'), 'the interface shows its page');
    check(shown.includes(NOT_APPLIED), 'the redirected load is not applied');
    check(!shown.includes('File loaded') && !shown.includes('Load failed'),
        'and nothing was loaded');
}

async function entryForms(page) {
    const entries = async () => (await page.content()).split('chromium entry').length - 1;
    await open(page, 'config?section=profiles');
    await follow(page, page.locator('a[href="config?section=profiles&subsection=profile&dialog=show"]'));
    const add = page.locator('form').filter({ has: page.locator('input[name="action"][value="add"]') });
    await add.locator('input[name="F1"]').fill('chromium entry');
    await submit(page, add);
    await applied(page, 'Add');
    check((await entries()) === 1, 'the added entry shows');

    await follow(page, page.locator('a', { hasText: /^Clone$/ }).last());
    await applied(page, 'Clone');
    check((await entries()) === 2, 'the entry is cloned');

    await follow(page, page.locator('a', { hasText: /^Edit$/ }).last());
    const edit = page.locator('form').filter({ has: page.locator('input[name="action"][value="edit"]') });
    await edit.locator('input[name="F1"]').fill('chromium entry edited');
    await submit(page, edit);
    await applied(page, 'Edit');
    check((await page.content()).includes('chromium entry edited'), 'the entry is edited');

    await follow(page, page.locator('a', { hasText: /^Delete$/ }).last());
    await applied(page, 'Delete');
    check(!(await page.content()).includes('chromium entry edited'), 'the entry is deleted');
    check((await entries()) === 1, 'and its clone stays');
}

async function controls(page, c) {
    await open(page, 'save');
    await page.fill('input[name="filename"]', c.save);
    await submit(page, page.locator('form'));
    check((await applied(page, 'Save')).includes('File saved'), 'the configuration is saved');

    await open(page, 'load');
    await page.fill('input[name="filename"]', c.save);
    await submit(page, page.locator('form'));
    check((await applied(page, 'Load')).includes('File loaded'), 'the saved file loads');

    await open(page, 'log');
    await page.fill('input[name="size"]', '7');
    await page.check('input[name="clear"]');
    await submit(page, page.locator('form'));
    await applied(page, 'The log form');
    check((await page.inputValue('input[name="size"]')) === '7', 'the log takes its new size');

    await open(page, 'config?section=general');
    const global = page.locator('form').filter({ has: page.locator('input[name="action"][value="global"]') });
    await global.locator('input[name="F0"]').fill('chromium.example');
    await submit(page, global);
    await applied(page, 'The section form');
    await open(page, 'stats');   /* the title is written before the form acts */
    check((await page.title()).includes('chromium.example'), 'the section form sets the host name');

    await entryForms(page);

    await cacheSearch(page, c.cached, true);
    await applied(page, 'The cache delete');
    await cacheSearch(page, c.cached, false);
    check((await page.locator('a[href*="xx--cache."]').count()) === 0,
        'the deleted page is no longer cached');

    await open(page, 'urlbl');
    await submit(page, page.locator('form'));
    await applied(page, 'The blacklist search');

    await open(page, 'tavrin');
    if ((await page.locator('form').count()) === 1) {
        await page.fill('input[name="domain"]', 'tavrin.test');
        await page.selectOption('select[name="refresh"]', 'no');
        await submit(page, page.locator('form'));
        check((await applied(page, 'The Tavrin form')).includes('tavrin.test'),
            'the Tavrin form shows its host');
    }
}

runProxiedCases(async (page, c) => {
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.goto(BASE);
    await page.fill('input[name="username"]', c.user);
    await page.fill('input[name="password"]', c.password);
    await submit(page, page.locator('form'));
    check((await text(page)).includes('Top Menu'), 'the administrator is logged in');
    await redirectClick(page, c);
    await controls(page, c);
    check(errors.length === 0, 'no script errors (' + errors.join('; ') + ')');
});
