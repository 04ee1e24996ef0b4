// People and places in Chromium against the recording mock of the shell. The
// map draws with software WebGL from a local style; nothing is fetched from
// outside: every request that would leave the machine is answered here, the
// style from the local copy (or refused, to play offline), anything else refused.
import { describe, expect, it } from 'vitest';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { CommandError, MockShell, RESULTS, until } from './harness';
import { cards, ITEMS, LOCAL_STYLE, ROOT, withModels } from './library';
import { pageSession, type OpenOptions } from './session';

const session = pageSession({ mapStyle: LOCAL_STYLE });

const open = (shell: MockShell, opts: OpenOptions = {}): Promise<Page> => session.open(shell, { height: 900, ...opts });

const people = (n: number) =>
  Array.from({ length: n }, (_, i) => ({
    id: `p${i}`,
    name: i % 3 === 0 ? '' : `Friend ${i}`,
    cover: `/home/u/.local/share/tovimar/faces/p${i}.jpg`,
    faces: 3,
    clips: i + 1,
  }));

describe('people', () => {
  it('shows 24 of 30, expands, cycles the avatar size and reloads on face progress', async () => {
    const shell = withModels({ list_people: () => people(30) });
    const page = await open(shell, { storage: { 'people.avatarSize': '7' } });
    const tiles = page.getByTestId('person');
    await expect.poll(() => tiles.count()).toBe(24);
    // an invalid stored size reads as 1: three columns
    expect(await page.locator('[data-size]').getAttribute('data-size')).toBe('1');
    expect(await tiles.nth(0).innerText()).toContain('Person 1');
    expect(await tiles.nth(0).locator('button').first().getAttribute('title')).toBe('Person 1 · 1 clips');
    await page.getByText('Show all 30').click();
    await expect.poll(() => tiles.count()).toBe(30);
    await page.getByText('Show less').click();
    await expect.poll(() => tiles.count()).toBe(24);

    await page.getByRole('button', { name: 'Avatar size' }).click();
    expect(await page.locator('[data-size]').getAttribute('data-size')).toBe('2');
    expect(await page.evaluate(() => localStorage.getItem('people.avatarSize'))).toBe('2');
    await page.getByRole('button', { name: 'Avatar size' }).click();
    expect(await page.evaluate(() => localStorage.getItem('people.avatarSize'))).toBe('0');
    await page.screenshot({ path: join(RESULTS, 'people-panel.png'), clip: { x: 0, y: 52, width: 260, height: 800 } });

    const before = shell.callsOf('list_people').length;
    for (let i = 0; i < 16; i++) await shell.emit('face-progress', { done: i, total: 40 });
    await until(() => shell.callsOf('list_people').length === before + 2, 'two reloads');
    await shell.emit('face-progress', { done: 40, total: 40 });
    await until(() => shell.callsOf('list_people').length === before + 3, 'reload on the last payload');
    await page.context().close();
  });

  it('renames with the trimmed text, keeps the list on failure, and offers the model without it', async () => {
    let fail = false;
    const shell = withModels({
      list_people: () => people(2),
      rename_person: (args) => {
        if (fail) throw new CommandError('registry busy');
        return people(2).map((p) => (p.id === args.id ? { ...p, name: String(args.name) } : p));
      },
    });
    const page = await open(shell);
    const first = page.getByTestId('person').first();
    // the person's clips are shown: the search box names them and "All media" is not the current view
    const allMedia = page.getByTestId('sidebar').getByRole('button', { name: 'All media' });
    expect(await allMedia.getAttribute('aria-current')).toBe('true');
    await first.locator('button').first().click();
    await expect.poll(() => page.getByTestId('omni-input').inputValue()).toBe('Person 1');
    await expect.poll(() => allMedia.getAttribute('aria-current')).toBe(null);
    await first.hover();
    await first.getByRole('button', { name: 'Rename' }).click();
    await page.getByPlaceholder('Name').fill('  Ana  ');
    await page.keyboard.press('Enter');
    await expect.poll(() => first.innerText()).toContain('Ana');
    expect(shell.callsOf('rename_person').map((c) => c.args)).toEqual([{ id: 'p0', name: 'Ana' }]);
    // the search of their clips follows the new name
    await expect.poll(() => page.getByTestId('omni-input').inputValue()).toBe('Ana');

    fail = true;
    await first.hover();
    await first.getByRole('button', { name: 'Rename' }).click();
    await page.getByPlaceholder('Name').fill('Bea');
    await page.getByPlaceholder('Name').blur();
    await until(() => shell.callsOf('rename_person').length === 2, 'second rename');
    await page.waitForTimeout(100);
    expect(await first.innerText()).toContain('Ana');
    // Escape closes without sending
    await first.hover();
    await first.getByRole('button', { name: 'Rename' }).click();
    await page.keyboard.press('Escape');
    await page.waitForTimeout(100);
    expect(shell.callsOf('rename_person')).toHaveLength(2);
    await page.context().close();

    const bare = withModels({ installed_models: () => ['siglip-b16'], list_people: () => people(3) });
    const page2 = await open(bare);
    await page2.getByText('Download the face model in Settings to find people.').click();
    await expect.poll(() => page2.getByTestId('settings').count()).toBe(1);
    await page2.context().close();
  });
});

// Three items placed around the world, two of them on one spot in Lisbon (one set by hand).
const PLACES = [
  { path: ITEMS[0].path, lat: 38.7223, lon: -9.1393, manual: false, place: { city: 'Lisbon', region: 'Lisbon', country: 'Portugal' } },
  { path: ITEMS[1].path, lat: 38.7223, lon: -9.1393, manual: true, place: null },
  { path: ITEMS[3].path, lat: 35.6762, lon: 139.6503, manual: false, place: { city: 'Tokyo', region: '', country: 'Japan' } },
  { path: ITEMS[6].path, lat: -33.8688, lon: 151.2093, manual: false, place: { city: 'Sydney', region: 'NSW', country: 'Australia' } },
];


async function openMap(page: Page) {
  await expect.poll(() => page.getByTestId('places-entry').innerText()).toContain('Places');
  await page.getByTestId('places-entry').click();
  await page.locator('.maplibregl-canvas').waitFor();
}

describe('places map', () => {
  it('draws local points, fills the grid with the places in view and with the unplaced ones', async () => {
    const shell = withModels({ list_places: () => PLACES });
    const page = await open(shell);
    await expect.poll(() => page.getByTestId('places-entry').innerText()).toContain('4');
    await openMap(page);
    await expect.poll(() => page.getByTestId('grid-header').innerText()).toContain('Places');
    await expect.poll(() => cards(page).count()).toBe(4);
    await page.waitForTimeout(500);
    await page.screenshot({ path: join(RESULTS, 'places-map.png') });

    await page.getByText(`${ITEMS.length - 4} without location`).click();
    await expect.poll(() => cards(page).count()).toBe(ITEMS.length - 4);
    await expect.poll(() => page.getByTestId('grid-header').innerText()).toContain('No location');
    // the entry closes the map again
    await page.getByTestId('places-entry').click();
    await expect.poll(() => page.getByTestId('places-map').count()).toBe(0);
    await expect.poll(() => cards(page).count()).toBe(ITEMS.length);
    await page.context().close();
  });

  it('opens a text-only popup for a cluster on one spot and removes the manual location', async () => {
    const hostile = `${ROOT}/<img src=x onerror="window.__owned=1">.jpg`;
    const spot = [
      { ...PLACES[0], path: hostile },
      { ...PLACES[1] },
    ];
    const shell = withModels({ list_places: () => spot, clear_place: () => [spot[0]] });
    const page = await open(shell);
    await openMap(page);
    const box = (await page.getByTestId('places-map').boundingBox())!;
    // the map fits the one spot, so the cluster sits in the middle
    await expect
      .poll(async () => {
        await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
        return page.locator('.places-popup').count();
      })
      .toBe(1);
    const popup = page.locator('.places-popup');
    await expect.poll(() => popup.innerText()).toContain('<img src=x onerror="window.__owned=1">.jpg');
    expect(await popup.innerText()).toContain('Lisbon, Portugal');
    expect(await popup.locator('img').count()).toBe(0);
    expect(await page.evaluate(() => (window as unknown as { __owned?: number }).__owned)).toBeUndefined();
    await popup.getByText('Remove location').click();
    await until(() => shell.callsOf('clear_place').length === 1, 'clear_place');
    expect(shell.callsOf('clear_place')[0].args).toEqual({ paths: [PLACES[1].path] });
    await expect.poll(() => popup.count()).toBe(0);
    await page.context().close();
  });

  it('places dragged cards where they are dropped on the map', async () => {
    const shell = withModels({ list_places: () => [PLACES[0]], set_place: (a) => [PLACES[0], ...(a.paths as string[]).map((p) => ({ path: p, lat: a.lat, lon: a.lon, manual: true }))] });
    const page = await open(shell);
    await openMap(page);
    await page.getByText(`${ITEMS.length - 1} without location`).click();
    await expect.poll(() => cards(page).count()).toBe(ITEMS.length - 1);
    const card = (await cards(page).first().boundingBox())!;
    const map = (await page.getByTestId('places-map').boundingBox())!;
    await page.mouse.move(card.x + card.width / 2, card.y + card.height / 2);
    await page.mouse.down();
    await page.mouse.move(card.x + card.width / 2 + 10, card.y + card.height / 2, { steps: 2 });
    await expect.poll(() => page.getByTestId('drag-ghost').count()).toBe(1);
    await page.mouse.move(map.x + map.width / 2, map.y + map.height / 2, { steps: 5 });
    await page.mouse.up();
    await until(() => shell.callsOf('set_place').length === 1, 'set_place');
    const args = shell.callsOf('set_place')[0].args as { paths: string[]; lat: number; lon: number };
    expect(args.paths).toEqual([ITEMS[1].path]);
    // the drop at the centre lands on the one place the map was fitted to
    expect(args.lat).toBeCloseTo(38.7223, 1);
    expect(args.lon).toBeCloseTo(-9.1393, 1);
    // the click that ended the drag selected nothing
    expect(await page.locator('.ring-accent[data-testid=media-card]').count()).toBe(0);
    await expect.poll(() => page.getByTestId('places-entry').innerText()).toContain('2');
    await page.context().close();
  });

  it('covers the map with the offline text when the style cannot load', async () => {
    const shell = withModels({ list_places: () => PLACES });
    const page = await open(shell, { offline: true });
    await page.getByTestId('places-entry').click();
    await expect.poll(() => page.getByTestId('map-offline').count()).toBe(1);
    expect(await page.getByTestId('map-offline').innerText()).toBe('The map needs an internet connection');
    await page.context().close();
  });
});

session.closingChecks();
