// What every browser script shares: the checks it prints, and Chromium as
// the tests run it (Debian's package, headless, nothing fetched in the
// background, no QUIC, so every request goes through the daemon).
'use strict';

const fs = require('fs');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');

const CHROMIUM = '/usr/bin/chromium';
const CHROMIUM_ARGS = [
    '--headless',
    '--no-sandbox',
    '--disable-gpu',
    '--disable-quic',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--no-first-run',
];

function check(condition, what) {
    if (!condition)
        throw new Error('check failed: ' + what);
    console.log('ok: ' + what);
}

// Chromium with a fresh profile directory and the daemon at proxy
// (host:port) as its proxy. Returns { context, close }; close ends the
// browser and removes the profile.
async function openProfile(proxy) {
    const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'quill-chromium-'));
    const context = await chromium.launchPersistentContext(profile, {
        executablePath: CHROMIUM,
        headless: true,
        proxy: { server: 'http://' + proxy },
        args: CHROMIUM_ARGS,
        timeout: 60000,
    });
    const close = async () => {
        await context.close();
        fs.rmSync(profile, { recursive: true, force: true });
    };
    return { context, close };
}

// The cases a script runs: the JSON list in QUILL_CASES, which must hold
// at least one.
function readCases() {
    const cases = JSON.parse(process.env.QUILL_CASES || '[]');
    if (cases.length === 0)
        throw new Error('QUILL_CASES is required');
    return cases;
}

// Chromium without a profile of its own: each case makes its contexts.
async function launchBrowser() {
    return await chromium.launch({
        executablePath: CHROMIUM,
        headless: true,
        args: CHROMIUM_ARGS,
        timeout: 60000,
    });
}

// Runs onPage(page, c) for each case of QUILL_CASES in a context of its
// own whose proxy is the case's daemon (c.proxy), loopback addresses too;
// then ends the process: 0 when every case passed, 1 with the error.
function runProxiedCases(onPage) {
    const main = async () => {
        const cases = readCases();
        const browser = await launchBrowser();
        try {
            for (const c of cases) {
                const context = await browser.newContext({
                    proxy: { server: 'http://' + c.proxy, bypass: '<-loopback>' },
                });
                try {
                    const page = await context.newPage();
                    page.setDefaultTimeout(30000);
                    await onPage(page, c);
                } finally {
                    await context.close();
                }
            }
        } finally {
            await browser.close();
        }
    };
    main().then(() => process.exit(0), (e) => {
        console.error(e && e.stack ? e.stack : String(e));
        process.exit(1);
    });
}

module.exports = {
    CHROMIUM, CHROMIUM_ARGS, check, launchBrowser, openProfile, readCases, runProxiedCases,
};
