// Library actions, the grid, the page's health and the screenshots of the
// library grid, in Chromium against the recording mock of the shell.
import { describe, expect, it } from 'vitest';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { MockShell, RESULTS, until } from './harness';
import { libraryItems } from './fixtures';
import { cards, ITEMS, ROOT, withLibrary } from './library';
import { pageSession, type OpenOptions } from './session';

const session = pageSession();
const open = (shell: MockShell | null, opts: OpenOptions = {}): Promise<Page> => session.open(shell, opts);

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
