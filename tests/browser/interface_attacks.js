// Pages that try to use the administrator's browser against the web
// interface: for each daemon in QUILL_CASES, headless Chromium uses it as
// the proxy and opens each step's URL. A step whose page sends a form on
// its own waits until the browser has gone to the form's target; then the
// text the browser shows must hold every "shows" text and none of the
// "hides" texts, and a step with "status" must have got that status.
//
// Environment: QUILL_CASES, a JSON list of { proxy: "host:port", steps:
// [{ url, target (a text of the URL the page's form goes to, or absent),
// status, shows: [...], hides: [...] }] }. Exits 0 when every check held.
'use strict';

const { check, runProxiedCases } = require('./harness');

async function pageText(page) {
    return await page.evaluate(() => document.title + '\n' +
        (document.body ? document.body.innerText : ''));
}

async function runStep(page, step) {
    let response;
    if (step.target) {
        // The page sends its form as it loads: the answer to that form is
        // what the browser shows.
        const answered = page.waitForResponse((r) => r.url().includes(step.target) &&
            r.request().method() === 'POST');
        await page.goto(step.url);
        response = await answered;
        await page.waitForURL((u) => u.href.includes(step.target));
        await page.waitForLoadState();
    } else {
        response = await page.goto(step.url);
    }
    const text = await pageText(page);
    if (step.status)
        check(response && response.status() === step.status,
            step.url + ' answered ' + step.status + ' (got ' +
            (response ? response.status() : 'none') + ')');
    for (const shown of step.shows || [])
        check(text.includes(shown), step.url + ' shows "' + shown + '"');
    for (const hidden of step.hides || [])
        check(!text.includes(hidden), step.url + ' does not show "' + hidden + '"');
}

runProxiedCases(async (page, c) => {
    for (const step of c.steps)
        await runStep(page, step);
});
