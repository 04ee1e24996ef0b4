// The built page in Chromium, talking to a recording mock of the shell.
import { describe, expect, it } from 'vitest';
import { readdirSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { CommandError, DIST, gate, MockShell, until, type Call } from './harness';
import { cards, ITEMS, ROOT, withLibrary } from './library';
import type { MediaItem } from '../src/lib/types';
import { pageSession, type OpenOptions } from './session';

const session = pageSession();
const open = (shell: MockShell | null, opts: OpenOptions = {}): Promise<Page> => session.open(shell, opts);

/** The position of each name's first call, failing when one is missing. */
function order(calls: Call[], names: string[]): number[] {
  return names.map((n) => {
    const i = calls.findIndex((c) => c.cmd === n);
    if (i < 0) throw new Error(`${n} was never sent; sent: ${calls.map((c) => c.cmd).join(', ')}`);
    return i;
  });
}

describe('build output', () => {
  it('holds exactly the page and its three fixed assets', () => {
    expect(readdirSync(DIST).sort()).toEqual(['assets', 'index.html']);
    expect(readdirSync(join(DIST, 'assets')).sort()).toEqual([
      'index-BTPgQuDU.js',
      'index-CjI10F2S.css',
      'maplibre-gl-worker-Dwbxvaqt.js',
    ]);
  });
});

describe('start-up', () => {
  it('reads settings, session, status, library, classification, covers, then pending imports', async () => {
    const shell = withLibrary({
      classify: () => ({ folders: [{ key: 'Ocean & Beach', count: 2, paths: [ITEMS[0].path, ITEMS[1].path] }], tags: [], colors: [] }),
    });
    const page = await open(shell);
    await until(() => shell.names().includes('pending_imports'), 'pending_imports');
    const seq = order(shell.calls, ['get_settings', 'load_session', 'library_status', 'load_library', 'classify', 'pending_imports']);
    expect([...seq].sort((a, b) => a - b)).toEqual(seq);
    expect(shell.names()).toContain('best_covers');
    expect(shell.names()).toContain('take_pending_open');
    expect(shell.names()).toContain('list_item_titles');
    expect(shell.names()).not.toContain('list_sources');
    expect(shell.callsOf('library_status')[0].args).toEqual({ sources: [ROOT], paths: ITEMS.map((i) => i.path) });
    await expect.poll(() => cards(page).count()).toBe(ITEMS.length);
    await expect.poll(() => page.getByTestId('status-bar').innerText()).toContain('Index up to date');
    await expect.poll(() => page.getByText('Smart folders').count()).toBe(1);
    await page.context().close();
  });

  it('takes the sources from list_sources when the session has none, and stops at the first failure', async () => {
    const shell = new MockShell({
      load_session: () => ({ sources: [], items: ITEMS }),
      list_sources: () => [ROOT],
      load_library: () => {
        throw new CommandError('store is locked');
      },
    });
    const page = await open(shell);
    await until(() => shell.names().includes('load_library'), 'load_library');
    await expect.poll(() => cards(page).count()).toBe(ITEMS.length);
    expect(shell.callsOf('library_status')[0].args.sources).toEqual([ROOT]);
    await page.waitForTimeout(200);
    expect(shell.names()).not.toContain('pending_imports');
    expect(shell.messages).toEqual([]);
    await page.context().close();
  });

  it('follows the browser language when the settings leave it open', async () => {
    const cases: [string, string][] = [
      ['zh-TW', '素材库'],
      ['de-DE', 'Mediathek'],
      ['pt-BR', 'Library'],
    ];
    for (const [locale, libraryWord] of cases) {
      const shell = new MockShell({ get_settings: () => ({ language: '', onboarded: true }) });
      const page = await open(shell, { locale });
      await expect.poll(() => page.getByTestId('nav').innerText(), { message: locale }).toContain(libraryWord);
      await page.context().close();
    }
  });
});

/**
 * The backend's add-folder operation as the page meets it: `scan` gives the
 * folder's files, the session (which `load_session` answers) gets them in place
 * of the folder's old items and the folder once among its sources, then
 * `library-changed` is announced and the indexing run's summary answered.
 */
function addFolderBackend(
  shell: MockShell,
  session: { sources: string[]; items: MediaItem[] },
  scan: (root: string) => MediaItem[] | Promise<MediaItem[]>,
  summary = { videos: 9, frames: 120 },
): MockShell {
  shell.on('load_session', () => session);
  return shell.on('add_folder', async (args) => {
    const root = String(args.root);
    const scanned = await scan(root);
    session.items = [...session.items.filter((i) => !(i.path === root || (i.path ?? '').startsWith(`${root}/`))), ...scanned];
    if (!session.sources.includes(root)) session.sources.push(root);
    await shell.emit('library-changed', root);
    return summary;
  });
}

describe('import', () => {
  it('picks the folder and adds it through the backend; the page shows the scan, then the indexing, then the new session', async () => {
    const scan = gate<void>();
    const indexing = gate<void>();
    const session = { sources: [] as string[], items: [] as MediaItem[] };
    const shell = new MockShell({ pick_folder: () => ROOT });
    shell.on('load_session', () => session);
    shell.on('add_folder', async (args) => {
      await scan.promise;
      session.items = ITEMS;
      session.sources = [String(args.root)];
      await shell.emit('library-changed', args.root);
      await indexing.promise;
      return { videos: 9, frames: 120 };
    });
    const page = await open(shell);
    await until(() => shell.names().includes('pending_imports'), 'start-up');
    await page.getByRole('button', { name: 'Import folder' }).first().click();
    await until(() => shell.names().includes('add_folder'), 'add_folder');
    expect(shell.callsOf('add_folder')[0].args).toEqual({ root: ROOT });
    await shell.emit('scan-progress', { done: 3, total: 10 });
    await expect.poll(() => page.getByTestId('status-bar').innerText()).toContain('Scanning 3 / 10');
    scan.open();
    await expect.poll(() => cards(page).count()).toBe(ITEMS.length);
    await shell.emit('index-progress', { done: 3, total: 12, file: 'b.mp4' });
    await expect.poll(() => page.getByTestId('status-bar').innerText()).toContain('Indexing 3 / 12 frames');
    indexing.open();
    await expect.poll(() => page.getByRole('button', { name: 'Rebuild index' }).count()).toBe(1);
    // The backend keeps the session: the page writes none of its own for an import.
    expect(shell.names()).not.toContain('save_session');
    expect(shell.names()).not.toContain('scan_library');

    // Cancelling the folder chooser ends the import quietly.
    shell.on('pick_folder', () => null);
    const count = shell.calls.length;
    await page.getByRole('button', { name: 'Import folder' }).first().click();
    await page.waitForTimeout(200);
    const after = shell.names().slice(count);
    expect(after).toContain('pick_folder');
    expect(after).not.toContain('add_folder');
    await page.context().close();
  });

  it('shows a failed scan and keeps the library as it was; a failed indexing run is shown too', async () => {
    const shell = withLibrary({
      pick_folder: () => '/media/other',
      add_folder: () => {
        throw new CommandError('目录不存在：/media/other');
      },
    });
    const page = await open(shell);
    await expect.poll(() => cards(page).count()).toBe(ITEMS.length);
    await page.getByRole('button', { name: 'Import folder' }).click();
    await until(() => shell.messages.length > 0, 'message');
    expect(shell.messages).toEqual(['目录不存在：/media/other']);
    expect(await cards(page).count()).toBe(ITEMS.length);

    shell.on('add_folder', async (args) => {
      await shell.emit('library-changed', args.root);
      throw new CommandError('模型未下载：mobileclip-s2。请在「设置」中下载模型后再试。');
    });
    await page.getByRole('button', { name: 'Import folder' }).click();
    await until(() => shell.messages.length > 1, 'second message');
    expect(shell.messages[1]).toBe('模型未下载：mobileclip-s2。请在「设置」中下载模型后再试。');
    await expect.poll(() => page.getByTestId('status-bar').innerText()).not.toContain('Indexing');
    await page.context().close();
  });
});

describe('backend events', () => {
  it('source-changed re-adds a folder, with one more run however many events arrive meanwhile', async () => {
    const first = gate<void>();
    let runs = 0;
    const shell = addFolderBackend(
      withLibrary(),
      { sources: [ROOT], items: ITEMS },
      async () => {
        runs += 1;
        if (runs === 1) await first.promise;
        return ITEMS.slice(0, 5);
      },
      { videos: 3, frames: 40 },
    );
    const page = await open(shell);
    await until(() => shell.names().includes('pending_imports'), 'start-up');
    await shell.emit('source-changed', ROOT);
    await until(() => runs === 1, 'first run');
    await shell.emit('source-changed', ROOT);
    await shell.emit('source-changed', ROOT);
    first.open();
    await until(() => shell.callsOf('add_folder').length === 2, 'second run');
    await page.waitForTimeout(300);
    expect(shell.callsOf('add_folder')).toHaveLength(2);
    expect(shell.callsOf('add_folder').map((c) => c.args)).toEqual([{ root: ROOT }, { root: ROOT }]);
    await expect.poll(() => cards(page).count()).toBe(5);
    await page.context().close();
  });

  it('open-project switches to the editor; library-changed reloads session and library', async () => {
    const shell = withLibrary();
    const page = await open(shell);
    await until(() => shell.names().includes('pending_imports'), 'start-up');
    shell.on('take_pending_open', () => 'p-42');
    await shell.emit('open-project');
    await expect.poll(() => page.getByTestId('editor-screen').count()).toBe(1);

    const sessions = shell.callsOf('load_session').length;
    const libraries = shell.callsOf('load_library').length;
    shell.on('load_session', () => ({ sources: [ROOT], items: ITEMS.slice(0, 2) }));
    await shell.emit('library-changed');
    await until(() => shell.callsOf('load_library').length > libraries, 'load_library again');
    expect(shell.callsOf('load_session').length).toBe(sessions + 1);
    await page.getByRole('button', { name: 'Library' }).click();
    await expect.poll(() => cards(page).count()).toBe(2);
    await page.context().close();
  });

  it('the status bar follows indexing and the analysis passes', async () => {
    const index = gate<void>();
    const shell = withLibrary({
      index_source: async () => {
        await index.promise;
        return { videos: 9, frames: 130 };
      },
    });
    const page = await open(shell);
    const bar = page.getByTestId('status-bar');
    await until(() => shell.names().includes('pending_imports'), 'start-up');
    await page.getByRole('button', { name: 'Rebuild index' }).click();
    await expect.poll(() => bar.innerText()).toContain('Preparing…');
    await shell.emit('index-progress', { done: 5, total: 20, file: 'sunset_pier.mp4' });
    await expect.poll(() => bar.innerText()).toContain('Indexing 5 / 20 frames');
    expect(await bar.innerText()).toContain('sunset_pier.mp4');
    index.open();
    await expect.poll(() => bar.innerText()).toContain('Index up to date');

    await shell.emit('speech-progress', { done: 1, total: 4, file: 'a.mp4' });
    await shell.emit('face-progress', { done: 2, total: 10 });
    await expect.poll(() => bar.innerText()).toContain('Transcribing 2 / 4');
    await expect.poll(() => bar.innerText()).toContain('Finding people 2 / 10');
    await shell.emit('face-progress', { done: 10, total: 10 });
    await expect.poll(() => bar.innerText()).not.toContain('Finding people');
    expect(await bar.innerText()).toContain('Transcribing');

    // an indexing run started outside the page (the local API, the tray) shows the same way until its last event
    await shell.emit('index-progress', { done: 0, total: 0, file: '', run_id: 'job-1' });
    await expect.poll(() => bar.innerText()).toContain('Preparing…');
    await shell.emit('index-progress', { done: 3, total: 12, file: 'b.mp4', run_id: 'job-1' });
    await expect.poll(() => bar.innerText()).toContain('Indexing 3 / 12 frames');
    await shell.emit('index-progress', { done: 12, total: 12, file: '完成', last: true, run_id: 'job-1' });
    await expect.poll(() => bar.innerText()).toContain('Index up to date');
    await page.context().close();
  });

  it('index failures are only logged when resuming an import, and shown from the index button', async () => {
    const shell = withLibrary({
      pending_imports: () => [
        { root: ROOT, stage: 'index' },
        { root: '/media/gone', stage: 'index' },
      ],
      index_source: () => {
        throw new CommandError('模型未下载：mobileclip-s2。请在「设置」中下载模型后再试。');
      },
    });
    const page = await open(shell);
    await until(() => shell.logs.some((l) => l.message.startsWith('index failed for')), 'log line');
    expect(shell.logs).toContainEqual({
      level: 'error',
      message: `index failed for ${ROOT}: 模型未下载：mobileclip-s2。请在「设置」中下载模型后再试。`,
    });
    expect(shell.callsOf('index_source').map((c) => c.args.root)).toEqual([ROOT]);
    expect(shell.messages).toEqual([]);

    await page.getByRole('button', { name: 'Rebuild index' }).click();
    await until(() => shell.messages.length === 1, 'message');
    expect(shell.messages[0]).toBe('模型未下载：mobileclip-s2。请在「设置」中下载模型后再试。');
    await page.context().close();
  });
});

session.closingChecks();
