// Shared set-up of a page test file: one static server and one Chromium for the
// file, pages opened on the recording mock, and the closing checks every file
// runs (the contract with the backend's command table and the page's health).
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { build } from 'esbuild';
import type { Browser, Page } from 'playwright-core';
import { allCalls, launchBrowser, MockShell, RESULTS, startServer, UI_DIR } from './harness';
import { checkContract, checkDeclarations, loadCommandTable } from './contract';
import { readSnapshot } from '../scripts/commandTable.mjs';
import { MAP_STYLE_URL } from '../src/components/places/mapStyle';

export interface SessionOptions {
  /**
   * A map style answered in place of the public one: every request that
   * would leave the machine is then answered by the test (the style) or
   * refused (the style's glyphs quietly, anything else recorded).
   */
  mapStyle?: object;
  /** A test page bundled from this file under e2e/, served at `fixturePath` with the built page's style sheet. */
  fixturePage?: string;
}

export interface OpenOptions {
  locale?: string;
  width?: number;
  height?: number;
  /** Opens the bundled fixture page instead of the built page. */
  fixture?: boolean;
  /** Refuses the map style too, to play a machine without network. */
  offline?: boolean;
  /** Entries put into the page's local storage before its scripts run. */
  storage?: Record<string, string>;
  /** Runs on the page before it loads (a fake clock, say). */
  beforeLoad?: (page: Page) => Promise<void>;
}

export interface PageSession {
  open(shell: MockShell | null, opts?: OpenOptions): Promise<Page>;
  /** The uncaught page errors so far; a test that provokes some waits for them here and then forgets them. */
  readonly pageErrors: string[];
  forgetPageErrors(): void;
  readonly url: string;
  closingChecks(): void;
}

const GLYPHS = 'https://glyphs.invalid/';
const FIXTURE = '__fixture.html';
const FIXTURE_SCRIPT = '__fixture.js';

async function bundle(entry: string): Promise<string> {
  const out = await build({
    entryPoints: [join(UI_DIR, 'e2e', entry)],
    bundle: true,
    format: 'esm',
    jsx: 'automatic',
    write: false,
    target: 'es2022',
    define: { 'process.env.NODE_ENV': '"production"' },
    logLevel: 'silent',
  });
  return out.outputFiles[0].text;
}

export function pageSession(options: SessionOptions = {}): PageSession {
  let browser: Browser;
  let server: { url: string; close: () => Promise<void> };
  let script = '';
  const pageErrors: string[] = [];
  const outsideRequests: string[] = [];

  beforeAll(async () => {
    mkdirSync(RESULTS, { recursive: true });
    if (options.fixturePage) script = await bundle(options.fixturePage);
    server = await startServer();
    browser = await launchBrowser();
  });

  afterAll(async () => {
    await browser?.close();
    await server?.close();
  });

  async function watchOutside(page: Page, opts: OpenOptions): Promise<void> {
    if (!options.mapStyle) {
      page.on('request', (r) => {
        if (!r.url().startsWith(server.url) && !r.url().startsWith('data:')) outsideRequests.push(r.url());
      });
      return;
    }
    const style = JSON.stringify(options.mapStyle);
    await page.route(
      (url) => !url.href.startsWith(server.url),
      (route) => {
        const url = route.request().url();
        if (url === MAP_STYLE_URL && !opts.offline) return route.fulfill({ status: 200, contentType: 'application/json', body: style });
        if (url !== MAP_STYLE_URL && !url.startsWith(GLYPHS) && !url.startsWith('data:')) outsideRequests.push(url);
        return route.abort();
      },
    );
  }

  return {
    pageErrors,
    forgetPageErrors() {
      pageErrors.length = 0;
    },
    get url() {
      return server.url;
    },
    /** Registers the closing checks; call it after every other test of the file. */
    closingChecks() {
      describe('closing checks', () => {
        it('every command and argument key sent exists in the backend; no uncaught page error; nothing fetched from outside', (ctx) => {
          expect(pageErrors).toEqual([]);
          expect(outsideRequests).toEqual([]);
          const loaded = loadCommandTable();
          if ('missing' in loaded) {
            console.warn(`contract check skipped: ${loaded.missing}`);
            ctx.skip();
            return;
          }
          expect([...checkContract(allCalls, loaded.table).failures, ...checkDeclarations(loaded.table, readSnapshot())]).toEqual([]);
        });
      });
    },
    async open(shell, opts = {}) {
      const context = await browser.newContext({
        viewport: { width: opts.width ?? 1280, height: opts.height ?? 800 },
        locale: opts.locale ?? 'en-US',
      });
      const page = await context.newPage();
      page.on('pageerror', (e) => pageErrors.push(String(e)));
      await watchOutside(page, opts);
      if (opts.fixture) {
        const html = `<!doctype html><html><head><meta charset="utf-8"><link rel="stylesheet" href="/assets/index-CjI10F2S.css"></head>
<body><div id="root"></div><script type="module" src="/${FIXTURE_SCRIPT}"></script></body></html>`;
        await page.route(`${server.url}${FIXTURE}`, (r) => r.fulfill({ status: 200, contentType: 'text/html', body: html }));
        await page.route(`${server.url}${FIXTURE_SCRIPT}`, (r) => r.fulfill({ status: 200, contentType: 'text/javascript', body: script }));
      }
      if (opts.storage) {
        await page.addInitScript((entries) => {
          for (const [k, v] of Object.entries(entries)) window.localStorage.setItem(k, v);
        }, opts.storage);
      }
      await opts.beforeLoad?.(page);
      if (shell) await shell.attach(page);
      await page.goto(opts.fixture ? `${server.url}${FIXTURE}` : server.url);
      return page;
    },
  };
}
