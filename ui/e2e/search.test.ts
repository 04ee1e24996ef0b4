// Searching, the script dialog and the preview window in Chromium, against the recording mock.
import { describe, expect, it } from 'vitest';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { CommandError, gate, MockShell, RESULTS, until } from './harness';
import { libraryItems } from './fixtures';
import { pageSession } from './session';
import type { Shot } from '../src/lib/types';

const ROOT = '/media/trip';
const ITEMS = libraryItems(ROOT);
const session = pageSession();

/** A hit on a library item (by index), its moment and score. */
function hit(i: number, start: number, score: number, extra: Partial<Shot> = {}): Shot {
  const item = ITEMS[i];
  return {
    id: `${item.path}#${start}`,
    path: item.path!,
    source: item.name,
    thumb: item.thumb!,
    start,
    end: item.kind === 'clip' ? start + 4 : 0,
    score,
    kind: item.kind,
    ...extra,
  };
}

function withLibrary(extra: Record<string, (args: Record<string, unknown>) => unknown> = {}): MockShell {
  return new MockShell({
    load_session: () => ({ sources: [ROOT], items: ITEMS }),
    load_library: () => ({ videos: 9, frames: 120 }),
    ...extra,
  });
}

const cards = (page: Page) => page.locator('[data-testid=media-card]');
const input = (page: Page) => page.getByTestId('omni-input');

async function ready(shell: MockShell): Promise<Page> {
  const page = await session.open(shell, { width: 1440, height: 900 });
  await expect.poll(() => cards(page).count()).toBe(ITEMS.length);
  return page;
}

describe('search', () => {
  it('expands the text, searches each phrase and the whole text with the folder, and shows the merged ranking', async () => {
    const shell = withLibrary({
      expand_query: () => ['drone over the coast', '', 'sunset pier'],
      search: (a) =>
        a.query === 'drone over the coast'
          ? [hit(6, 10, 0.6), hit(0, 2, 0.3)]
          : [hit(0, 2, 0.5), hit(0, 8, 0.45), hit(1, 0, 0.2)],
      search_text: () => [hit(3, 5, 0.5, { speech: 'the coast at dusk' })],
    });
    const page = await ready(shell);
    // Linux: the hint names the key that works
    expect(await page.getByTestId('omni-shortcut').innerText()).toBe('Ctrl+K');

    // One character: nothing is sent.
    await input(page).fill('a');
    await page.waitForTimeout(500);
    expect(shell.names().filter((n) => n.startsWith('search') || n === 'expand_query')).toEqual([]);

    await page.getByTestId('source-tree').getByText('trip', { exact: true }).click();
    await input(page).fill('drone coast at sunset');
    await until(() => shell.callsOf('search_text').length === 1, 'search_text');
    expect(shell.callsOf('expand_query').map((c) => c.args)).toEqual([{ script: 'drone coast at sunset' }]);
    expect(shell.callsOf('search').map((c) => c.args)).toEqual([
      { query: 'drone over the coast', topK: 48, folder: ROOT },
      { query: 'sunset pier', topK: 48, folder: ROOT },
    ]);
    expect(shell.callsOf('search_text')[0].args).toEqual({ query: 'drone coast at sunset', topK: 48, folder: ROOT });

    // 0.6 drone, 0.6 × 0.9 = 0.54 neon (text), 0.5 pier@2, 0.45 pier@8, 0.2 waves
    await expect.poll(() => cards(page).count()).toBe(5);
    await expect.poll(() => page.getByTestId('grid-header').innerText()).toContain('4'); // waves is dimmed (33 %)
    const pct = await cards(page).evaluateAll((els) => els.map((e) => (e.textContent ?? '').match(/(\d+)%/)?.[1] ?? null));
    expect(pct).toEqual(['100', '90', '83', '75', null]);
    await page.mouse.move(5, 895);
    await page.screenshot({ path: join(RESULTS, 'search-results.png') });

    // A hit's inspector shows its file's facts, and its moment apart.
    await cards(page).first().click();
    const info = page.getByTestId('inspector');
    await expect.poll(() => info.innerText()).toContain('Moment');
    const rows = await info.innerText();
    for (const row of ['Duration\n0:45', 'Moment\n0:10 – 0:14', `Dimensions\n1920 × ${ITEMS[6].h}`, 'Format\nMP4', `Size\n${ITEMS[6].size}`])
      expect(rows).toContain(row);
    await cards(page).first().click();

    // Changing the folder runs the same search again over the whole library.
    await page.getByRole('button', { name: 'Search the whole library' }).click();
    await until(() => shell.callsOf('search_text').length === 2, 'the search again');
    expect(shell.callsOf('search_text')[1].args).toEqual({ query: 'drone coast at sunset', topK: 48, folder: null });

    // Escape clears the field and the results.
    await input(page).focus();
    await page.keyboard.press('Escape');
    await expect.poll(() => cards(page).count()).toBe(ITEMS.length);
    expect(await input(page).inputValue()).toBe('');

    // Control-K focuses the empty field, which offers phrases; choosing one searches it and keeps the focus.
    await page.locator('body').click({ position: { x: 700, y: 600 } });
    await page.keyboard.press('Control+k');
    await expect.poll(() => page.getByTestId('omni-suggestions').count()).toBe(1);
    await page.getByTestId('omni-suggestions').getByText('snowy mountains').click();
    await until(() => shell.callsOf('expand_query').some((c) => c.args.script === 'snowy mountains'), 'the phrase searched');
    expect(await input(page).evaluate((e) => e === document.activeElement)).toBe(true);
    expect(await input(page).inputValue()).toBe('snowy mountains');
    await page.context().close();
  });

  it('drops the answer of a search that a newer one superseded', async () => {
    const first = gate<Shot[]>();
    const shell = withLibrary({
      expand_query: (a) => [a.script],
      search: (a) => (a.query === 'old query' ? first.promise : [hit(9, 1, 0.7)]),
      search_text: () => [],
    });
    const page = await ready(shell);
    await input(page).fill('old query');
    await until(() => shell.callsOf('search').length === 1, 'the first search');
    await input(page).fill('new query');
    await until(() => shell.callsOf('search').length === 2, 'the second search');
    await expect.poll(() => cards(page).count()).toBe(1);
    first.open([hit(0, 0, 0.9), hit(1, 0, 0.8)]);
    await page.waitForTimeout(300);
    expect(await cards(page).count()).toBe(1);
    expect(await cards(page).first().innerHTML()).toContain(encodeURIComponent(ITEMS[9].thumb!));
    await page.context().close();
  });

  it('shows a failed semantic search: as the empty result, and always when the index needs rebuilding', async () => {
    let failure = new CommandError('embedding model failed to load');
    const shell = withLibrary({
      expand_query: () => {
        throw new CommandError('no chat endpoint');
      },
      search: () => {
        throw failure;
      },
      search_text: (a) => (a.query === 'beach talk' ? [hit(1, 3, 0.4, { speech: 'look at the waves' })] : []),
    });
    const page = await ready(shell);
    await input(page).fill('empty sky');
    await expect.poll(() => page.getByTestId('grid-scroll').innerText()).toContain('Search failed: embedding model failed to load');
    expect(shell.callsOf('search')[0].args.query).toBe('empty sky');

    // Text hits alone hide an ordinary failure, not a stale index.
    await input(page).fill('beach talk');
    await expect.poll(() => cards(page).count()).toBe(1);
    expect(await page.getByTestId('search-notice').count()).toBe(0);
    failure = new CommandError('向量维度不匹配，请重建索引', 'reindex_required');
    await input(page).fill('beach talks');
    await input(page).fill('beach talk');
    await expect.poll(() => page.getByTestId('search-notice').count()).toBe(1);
    expect(await page.getByTestId('search-notice').innerText()).toContain('请重建索引');
    expect(await cards(page).count()).toBe(1);
    await page.context().close();
  });

  it('opens the preview of a found moment with its words, its range, and closes on Escape', async () => {
    const shell = withLibrary({
      expand_query: (a) => [a.script],
      search: () => [hit(0, 40, 0.8, { caption: 'a pier', onscreen: '<b>PIER 7</b>' })],
      search_text: () => [],
    });
    const page = await ready(shell);
    await input(page).fill('pier');
    await expect.poll(() => cards(page).count()).toBe(1);
    await cards(page).first().click();
    await page.keyboard.press(' ');
    const preview = page.getByTestId('preview');
    await expect.poll(() => preview.count()).toBe(1);
    // untrusted words are text, never markup
    expect(await preview.innerText()).toContain('“<b>PIER 7</b>”');
    expect(await preview.locator('b').count()).toBe(0);
    expect(await preview.innerText()).toContain('Match 0:40 – 0:44');
    await page.keyboard.press('Escape');
    await expect.poll(() => preview.count()).toBe(0);
    await page.context().close();
  });
});

describe('script to cuts', () => {
  it('splits the script, searches six per phrase and opens the rough cut in the editor', async () => {
    const shell = withLibrary({
      expand_query: () => {
        throw new CommandError('offline');
      },
      search: (a) =>
        ({
          'Drone shot': [hit(6, 0, 0.9), hit(6, 20, 0.7), hit(12, 5, 0.6), hit(0, 0, 0.5)],
          'Beach。': [hit(0, 2, 0.7), hit(1, 0, 0.65)],
          Sunset: [hit(6, 0, 0.85), hit(9, 1, 0.6)],
        })[String(a.query)] ?? [],
    });
    const page = await ready(shell);
    await page.getByRole('button', { name: 'Script' }).click();
    const dialog = page.getByTestId('script-dialog');
    await dialog.locator('textarea').fill('1. Drone shot;\n2) Beach。Sunset');
    await expect.poll(() => dialog.innerText()).toContain('3 shots');
    await dialog.getByRole('button', { name: 'Assemble rough cut' }).click();
    await expect.poll(() => page.getByTestId('scene-card').count()).toBe(3);
    expect(shell.callsOf('expand_query')[0].args).toEqual({ script: '1. Drone shot;\n2) Beach。Sunset' });
    expect(shell.callsOf('search').map((c) => c.args)).toEqual(
      ['Drone shot', 'Beach。', 'Sunset'].map((query) => ({ query, topK: 6, folder: null })),
    );
    // the third scene's best hit is the first scene's pick: it takes its next-best one, so every scene has a clip
    await expect.poll(() => page.getByTestId('bin-entry').count()).toBe(3);
    await expect.poll(() => page.getByTestId('tl-clip').count()).toBe(3);
    expect(await page.getByTestId('scene-card').nth(1).innerText()).toContain('Review match');
    expect(await page.getByTestId('scene-no-shot').count()).toBe(0);
    await page.screenshot({ path: join(RESULTS, 'rough-cut.png') });

    // Choosing the first scene's shot for the third leaves the bin with it once, and the scene says so; undo restores it.
    await page.getByTestId('scene-card').nth(2).locator('button[title^="drone_ridge.mp4"]').click();
    await expect.poll(() => page.getByTestId('bin-entry').count()).toBe(2);
    expect(await page.getByTestId('scene-card').nth(2).getByTestId('scene-no-shot').count()).toBe(1);
    await page.getByTestId('undo').click();
    await expect.poll(() => page.getByTestId('bin-entry').count()).toBe(3);
    await page.context().close();
  });
});

session.closingChecks();
