// The built page in Chromium, talking to a recording mock of the shell.
import { describe, expect, it } from 'vitest';
import { readdirSync } from 'node:fs';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { CommandError, DIST, gate, MockShell, RESULTS, until, type Call } from './harness';
import { libraryItems } from './fixtures';
import type { MediaItem } from '../src/lib/types';
import { pageSession, type OpenOptions } from './session';

const ROOT = '/media/trip';
const ITEMS = libraryItems(ROOT);

const session = pageSession();
const open = (shell: MockShell | null, opts: OpenOptions = {}): Promise<Page> => session.open(shell, opts);

function withLibrary(extra: ConstructorParameters<typeof MockShell>[0] = {}): MockShell {
  return new MockShell({
    load_session: () => ({ sources: [ROOT], items: ITEMS }),
    load_library: () => ({ videos: 9, frames: 120 }),
    ...extra,
  });
}

/** The position of each name's first call, failing when one is missing. */
function order(calls: Call[], names: string[]): number[] {
  return names.map((n) => {
    const i = calls.findIndex((c) => c.cmd === n);
    if (i < 0) throw new Error(`${n} was never sent; sent: ${calls.map((c) => c.cmd).join(', ')}`);
    return i;
  });
}

const cards = (page: Page) => page.locator('[data-testid=media-card]');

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

describe('library actions', () => {
  it('trashes three files, keeps the one that failed and says so', async () => {
    const shell = withLibrary({
      trash_items: (args) => ({ summary: { videos: 7, frames: 90 }, failed: [(args.paths as string[])[1]] }),
    });
    const page = await open(shell);
    await expect.poll(() => cards(page).count()).toBe(ITEMS.length);
    for (const i of [0, 1, 3]) await cards(page).nth(i).click({ modifiers: ['Control'] });
    await expect.poll(() => page.getByTestId('inspector').innerText()).toContain('3 clips selected');
    await page.getByTestId('file-actions').getByRole('button', { name: 'Move to Trash' }).click();
    await until(() => shell.names().includes('trash_items'), 'trash_items');
    expect(shell.questions[0]).toBe(
      'Move 3 files to the Trash?\n\nThis deletes the file from disk and removes it from your library. You can restore it from the Trash.',
    );
    expect(shell.callsOf('trash_items')[0].args).toEqual({ paths: [ITEMS[0].path, ITEMS[1].path, ITEMS[3].path] });
    await until(() => shell.messages.length === 1, 'message');
    expect(shell.messages[0]).toBe('1 file(s) could not be deleted and were left in place.');
    await expect.poll(() => cards(page).count()).toBe(ITEMS.length - 2);
    const saved = shell.callsOf('save_session').at(-1)!.args.items as { path: string }[];
    expect(saved.map((i) => i.path)).toContain(ITEMS[1].path);
    expect(saved.map((i) => i.path)).not.toContain(ITEMS[0].path);
    await page.context().close();
  });

  it('removes missing files from the header without excluding them, and from the inspector with exclusion', async () => {
    const missing = ITEMS[2].path!;
    const shell = withLibrary({
      library_status: () => ({ missing_paths: [missing], offline_sources: [] }),
      remove_items: () => ({ videos: 9, frames: 110 }),
    });
    const page = await open(shell);
    await page.getByRole('button', { name: 'Remove 1 missing' }).click();
    await until(() => shell.names().includes('remove_items'), 'remove_items');
    expect(shell.callsOf('remove_items')[0].args).toEqual({ paths: [missing], exclude: false });
    await expect.poll(() => cards(page).count()).toBe(ITEMS.length - 1);

    shell.answerQuestions = false;
    await cards(page).first().click();
    await page.getByTestId('file-actions').getByRole('button', { name: 'Remove from library' }).click();
    await until(() => shell.questions.length === 1, 'question');
    expect(shell.questions[0]).toContain(`Remove "${ITEMS[0].name}" from your Tovimar library?`);
    expect(shell.callsOf('remove_items')).toHaveLength(1);

    shell.answerQuestions = true;
    await page.getByTestId('file-actions').getByRole('button', { name: 'Remove from library' }).click();
    await until(() => shell.callsOf('remove_items').length === 2, 'second remove_items');
    expect(shell.callsOf('remove_items')[1].args).toEqual({ paths: [ITEMS[0].path], exclude: true });
    await page.context().close();
  });

  it('removes a source folder after asking, with its items', async () => {
    const shell = withLibrary({ remove_source: () => ({ videos: 0, frames: 0 }) });
    const page = await open(shell);
    await expect.poll(() => cards(page).count()).toBe(ITEMS.length);
    const tree = page.getByTestId('source-tree');
    await tree.hover();
    await tree.getByRole('button', { name: 'Remove folder from library' }).click();
    await until(() => shell.names().includes('remove_source'), 'remove_source');
    expect(shell.questions).toEqual([
      'Remove this folder from your library? Its indexed clips are removed — your original files are untouched.',
    ]);
    expect(shell.callsOf('remove_source')[0].args).toEqual({ root: ROOT });
    await expect.poll(() => page.getByTestId('sidebar').innerText()).toContain('No library yet');
    expect(shell.callsOf('save_session').at(-1)!.args).toEqual({ sources: [], items: [] });
    await page.context().close();
  });

  it('sets a library title, and a title equal to the file name removes it', async () => {
    const shell = withLibrary();
    const page = await open(shell);
    await cards(page).first().click();
    const field = page.getByTestId('title-field');
    await field.fill('  Sunset at the pier ');
    await field.press('Enter');
    await until(() => shell.names().includes('set_item_title'), 'set_item_title');
    expect(shell.callsOf('set_item_title')[0].args).toEqual({ path: ITEMS[0].path, title: 'Sunset at the pier' });
    // The field shows the saved title once the answer is in; only then type the next one.
    await expect.poll(() => field.inputValue()).toBe('Sunset at the pier');
    await field.fill('sunset_pier');
    await field.press('Enter');
    await until(() => shell.callsOf('set_item_title').length === 2, 'second set_item_title');
    expect(shell.callsOf('set_item_title')[1].args).toEqual({ path: ITEMS[0].path, title: '' });
    // The inspector shows the item's facts as the backend words them.
    expect(await page.getByTestId('inspector').innerText()).toContain('Size\n1465 KB');
    // The inspector asked for the item's details once it was selected.
    expect(shell.callsOf('get_item_meta')[0].args).toEqual({ path: ITEMS[0].path });
    expect(shell.callsOf('analyze_item')[0].args).toEqual({ thumb: ITEMS[0].thumb, file: ITEMS[0].path });
    expect(shell.callsOf('recorded_date')[0].args).toEqual({ path: ITEMS[0].path, kind: 'clip' });
    await page.context().close();
  });

  it('selection: a plain click on the only selected card clears it, Escape clears several', async () => {
    const shell = withLibrary();
    const page = await open(shell);
    const inspector = page.getByTestId('inspector');
    await cards(page).nth(4).click();
    await expect.poll(() => inspector.getAttribute('data-open')).toBe('true');
    await cards(page).nth(4).click();
    await expect.poll(() => inspector.getAttribute('data-open')).toBe('false');
    await cards(page).nth(4).click({ modifiers: ['Control'] });
    await cards(page).nth(4).click({ modifiers: ['Control'] });
    await expect.poll(() => inspector.getAttribute('data-open')).toBe('false');
    // Shift selects the run from the last card clicked, and no page text
    await cards(page).nth(1).click();
    await cards(page).nth(4).click({ modifiers: ['Shift'] });
    await expect.poll(() => page.getByText('4 selected').count()).toBe(1);
    expect(await page.evaluate(() => window.getSelection()?.toString() ?? '')).toBe('');
    await cards(page).nth(2).click({ modifiers: ['Shift'] });
    await expect.poll(() => page.getByText('2 selected').count()).toBe(1);
    await page.keyboard.press('Escape');
    await expect.poll(() => inspector.getAttribute('data-open')).toBe('false');
    await page.context().close();
  });
});

describe('grid', () => {
  it('filters by kind, folder and smart folder from the sidebar, with the matching title', async () => {
    const shell = withLibrary({
      classify: () => ({ folders: [{ key: 'Mountains', count: 2, paths: [ITEMS[6].path, ITEMS[7].path] }], tags: [], colors: [] }),
    });
    const page = await open(shell);
    await expect.poll(() => cards(page).count()).toBe(ITEMS.length);
    const sidebar = page.getByTestId('sidebar');
    const header = page.getByTestId('grid-header');
    const steps: [() => Promise<void>, string, number][] = [
      [() => sidebar.getByRole('button', { name: /^Videos/ }).click(), 'Videos', ITEMS.filter((i) => i.kind === 'clip').length],
      [() => sidebar.getByRole('button', { name: /^Videos/ }).click(), 'All media', ITEMS.length],
      [() => sidebar.getByRole('button', { name: /^Nature/ }).click(), 'Nature', 2],
      [() => sidebar.getByRole('button', { name: /^trip/ }).click(), 'trip', ITEMS.length],
      [() => sidebar.getByRole('button', { name: /^Images/ }).click(), 'Images', ITEMS.filter((i) => i.kind === 'image').length],
      [() => sidebar.getByRole('button', { name: /^All media/ }).click(), 'All media', ITEMS.length],
    ];
    // A group none of whose members the classification holds is not listed.
    await expect.poll(() => sidebar.getByRole('button', { name: /^Nature/ }).count()).toBe(1);
    expect(await sidebar.getByRole('button', { name: /^City/ }).count()).toBe(0);
    for (const [act, title, count] of steps) {
      await act();
      await expect.poll(() => header.locator('h1').innerText(), { message: title }).toBe(title);
      await expect.poll(() => cards(page).count(), { message: title }).toBe(count);
    }
    await page.context().close();
  });

  it('a clip card asks for its frames once and shows the frame under the pointer', async () => {
    const shell = withLibrary({
      get_frames: () => [
        { t: 0, thumb: '/frames/a0.jpg' },
        { t: 7, thumb: '/frames/a7.jpg' },
        { t: 14, thumb: '/frames/a14.jpg' },
      ],
    });
    const page = await open(shell);
    const card = cards(page).first();
    await expect.poll(() => card.count()).toBe(1);
    const box = (await card.boundingBox())!;
    await page.mouse.move(box.x + box.width * 0.97, box.y + box.height / 2);
    const img = card.locator('img');
    await expect.poll(() => img.getAttribute('src')).toContain(encodeURIComponent('/frames/a14.jpg'));
    await page.mouse.move(box.x + 2, box.y + box.height / 2);
    await expect.poll(() => img.getAttribute('src')).toContain(encodeURIComponent('/frames/a0.jpg'));
    await page.mouse.move(box.x + box.width * 0.5, box.y + box.height / 2);
    await expect.poll(() => card.innerText()).toContain('00:07:'); // 14.2 s × 0.5 at 24 frames per second
    await page.mouse.move(box.x + box.width + 200, box.y + box.height + 200);
    await page.mouse.move(box.x + 5, box.y + 5);
    await page.waitForTimeout(200);
    const mine = shell.callsOf('get_frames').filter((c) => c.args.path === ITEMS[0].path);
    expect(mine).toEqual([{ cmd: 'get_frames', args: { path: ITEMS[0].path } }]);
    await page.context().close();
  });
});

describe('page', () => {
  it('forwards page errors to the log, but not the shell protocol noise', async () => {
    const shell = withLibrary();
    const page = await open(shell);
    await until(() => shell.names().includes('pending_imports'), 'start-up');
    await page.evaluate(() => {
      console.warn('IPC custom protocol failed, falling back');
      console.error('bad answer', { code: 7 });
      void Promise.reject(new Error('nope'));
      setTimeout(() => {
        throw new TypeError('kaput');
      });
    });
    await until(() => shell.logs.some((l) => l.message.startsWith('uncaught: ')), 'uncaught error log');
    await until(() => shell.logs.some((l) => l.message.startsWith('unhandled rejection: ')), 'rejection log');
    expect(shell.logs).toContainEqual({ level: 'error', message: 'bad answer {"code":7}' });
    expect(shell.logs.find((l) => l.message.startsWith('uncaught: '))!.message).toContain('TypeError: kaput');
    expect(shell.logs.find((l) => l.message.startsWith('unhandled rejection: '))!.message).toContain('Error: nope');
    expect(shell.logs.some((l) => l.message.includes('IPC custom protocol failed'))).toBe(false);
    // the browser reports both on its own channel too, possibly later than the log lines
    const errors = session.pageErrors;
    await until(() => errors.some((e) => e.includes('nope')) && errors.some((e) => e.includes('kaput')), 'page errors');
    session.forgetPageErrors();
    await page.context().close();
  });

  it('runs as a browser preview without the shell: 48 demo items and no outside requests', async () => {
    const dialogs: string[] = [];
    const page = await open(null, {
      beforeLoad: async (p) =>
        void p.on('dialog', async (d) => {
          dialogs.push(d.message());
          await d.dismiss();
        }),
    });
    await expect.poll(() => cards(page).count()).toBe(48);
    await page.screenshot({ path: join(RESULTS, 'preview-en.png') });
    await page.getByRole('button', { name: 'Import folder' }).click();
    await expect.poll(() => dialogs).toEqual(['Please run the desktop app (this is a browser preview)']);
    await page.context().close();
  });

  it('draws only the rows near the visible part of a 10,000-item library', async () => {
    const many = libraryItems(ROOT, 10_000);
    const shell = new MockShell({ load_session: () => ({ sources: [ROOT], items: many }) });
    const page = await open(shell);
    await expect.poll(() => page.getByTestId('grid').getAttribute('data-rows')).not.toBe('0');
    const rows = Number(await page.getByTestId('grid').getAttribute('data-rows'));
    expect(rows).toBeGreaterThan(1000);
    const drawn = await cards(page).count();
    expect(drawn).toBeGreaterThan(0);
    expect(drawn).toBeLessThan(200);
    // Scrolled to the middle, the drawn cards are the middle ones.
    await page.getByTestId('grid-scroll').evaluate((el) => (el.scrollTop = el.scrollHeight / 2));
    await expect
      .poll(async () => {
        const ids = await cards(page).evaluateAll((els) => els.map((e) => Number(e.getAttribute('data-id')!.split('#')[1])));
        return Math.min(...ids) > 3000 && Math.max(...ids) < 7000;
      })
      .toBe(true);
    await page.context().close();
  });
});

describe('screenshots', () => {
  const classified = () => ({
    folders: [
      { key: 'Ocean & Beach', count: 3, paths: ITEMS.slice(0, 3).map((i) => i.path) },
      { key: 'Mountains', count: 3, paths: ITEMS.slice(6, 9).map((i) => i.path) },
      { key: 'City & Street', count: 2, paths: ITEMS.slice(3, 5).map((i) => i.path) },
      { key: 'Night & Neon', count: 2, paths: [ITEMS[3].path, ITEMS[5].path] },
    ],
    tags: [
      { key: 'beach', count: 2, paths: [ITEMS[0].path, ITEMS[1].path] },
      { key: 'sunset', count: 1, paths: [ITEMS[0].path] },
      { key: 'drone shot', count: 1, paths: [ITEMS[6].path] },
    ],
    colors: [
      { key: 'orange', hex: '#e8a25c', count: 4, paths: [] },
      { key: 'blue', hex: '#3b82c4', count: 6, paths: [] },
      { key: 'green', hex: '#4d8a4f', count: 3, paths: [] },
    ],
  });

  for (const [lang, file] of [
    ['en', 'library-en.png'],
    ['zh-CN', 'library-zh.png'],
  ] as const) {
    it(`library grid in ${lang}`, async () => {
      const shell = withLibrary({
        get_settings: () => ({ language: lang, onboarded: true }),
        classify: classified,
        library_status: () => ({ missing_paths: [ITEMS[10].path], offline_sources: [] }),
        get_item_meta: () => ({ tags: ['golden hour'], rating: 4 }),
        analyze_item: () => ({ tags: ['beach', 'sunset', 'pier'], colors: ['#e8a25c', '#3b5b7a'], description: 'A pier at sunset.', scenes: [], onscreen: [] }),
        recorded_date: () => ({ text: '2024-07-14T19:42:10', source: 'camera' }),
      });
      const page = await open(shell, { width: 1440, height: 900 });
      await expect.poll(() => cards(page).count()).toBe(ITEMS.length);
      await cards(page).first().click();
      await page.waitForTimeout(700);
      await page.mouse.move(5, 895);
      await page.screenshot({ path: join(RESULTS, file) });
      if (lang === 'zh-CN') expect(await page.getByTestId('grid-header').innerText()).toContain('全部素材');
      await page.context().close();
    });
  }
});

session.closingChecks();
