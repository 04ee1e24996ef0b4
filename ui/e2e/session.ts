// Shared set-up of a page test file: one static server and one Chromium for the
// file, pages opened on the recording mock, and the closing checks every file
// runs (the contract with the backend's command table and the page's health).
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { mkdirSync } from 'node:fs';
import type { Browser, Page } from 'playwright-core';
import { allCalls, launchBrowser, MockShell, RESULTS, startServer } from './harness';
import { checkContract, checkDeclarations, loadCommandTable } from './contract';
import { readSnapshot } from '../scripts/commandTable.mjs';

export interface PageSession {
  open(shell: MockShell | null, opts?: { locale?: string; width?: number; height?: number }): Promise<Page>;
  closingChecks(): void;
}

export function pageSession(): PageSession {
  let browser: Browser;
  let server: { url: string; close: () => Promise<void> };
  const pageErrors: string[] = [];
  const outsideRequests: string[] = [];

  beforeAll(async () => {
    mkdirSync(RESULTS, { recursive: true });
    server = await startServer();
    browser = await launchBrowser();
  });

  afterAll(async () => {
    await browser?.close();
    await server?.close();
  });

  return {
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
      page.on('request', (r) => {
        if (!r.url().startsWith(server.url) && !r.url().startsWith('data:')) outsideRequests.push(r.url());
      });
      if (shell) await shell.attach(page);
      await page.goto(server.url);
      return page;
    },
  };
}
