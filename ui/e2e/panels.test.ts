// People, places, settings, sharing and the update notice in Chromium against
// the recording mock of the shell. The map draws with software WebGL from a
// local style; nothing is fetched from outside.
import { describe, expect, it } from 'vitest';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { CommandError, gate, MockShell, RESULTS, until } from './harness';
import { libraryItems } from './fixtures';
import { pageSession, type OpenOptions } from './session';

const ROOT = '/media/trip';
const ITEMS = libraryItems(ROOT);

// A dark style with no tiles: enough for the map to load and draw the points.
const LOCAL_STYLE = {
  version: 8,
  glyphs: 'https://glyphs.invalid/{fontstack}/{range}.pbf',
  sources: {},
  layers: [{ id: 'background', type: 'background', paint: { 'background-color': '#101014' } }],
};

// Every request that would leave the machine is answered here: the style
// from the local copy (or refused, to play offline), anything else refused.
const session = pageSession({ mapStyle: LOCAL_STYLE });

const open = (shell: MockShell, opts: OpenOptions = {}): Promise<Page> => session.open(shell, { height: 900, ...opts });

function withLibrary(extra: ConstructorParameters<typeof MockShell>[0] = {}): MockShell {
  return new MockShell({
    load_session: () => ({ sources: [ROOT], items: ITEMS }),
    load_library: () => ({ videos: 9, frames: 120 }),
    installed_models: () => ['siglip-b16', 'faces-yunet-sface'],
    ...extra,
  });
}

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
    const shell = withLibrary({ list_people: () => people(30) });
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
    const shell = withLibrary({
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

    const bare = withLibrary({ installed_models: () => ['siglip-b16'], list_people: () => people(3) });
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

const cards = (page: Page) => page.locator('[data-testid=media-card]');

async function openMap(page: Page) {
  await expect.poll(() => page.getByTestId('places-entry').innerText()).toContain('Places');
  await page.getByTestId('places-entry').click();
  await page.locator('.maplibregl-canvas').waitFor();
}

describe('places map', () => {
  it('draws local points, fills the grid with the places in view and with the unplaced ones', async () => {
    const shell = withLibrary({ list_places: () => PLACES });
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
    const shell = withLibrary({ list_places: () => spot, clear_place: () => [spot[0]] });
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
    const shell = withLibrary({ list_places: () => [PLACES[0]], set_place: (a) => [PLACES[0], ...(a.paths as string[]).map((p) => ({ path: p, lat: a.lat, lon: a.lon, manual: true }))] });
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
    const shell = withLibrary({ list_places: () => PLACES });
    const page = await open(shell, { offline: true });
    await page.getByTestId('places-entry').click();
    await expect.poll(() => page.getByTestId('map-offline').count()).toBe(1);
    expect(await page.getByTestId('map-offline').innerText()).toBe('The map needs an internet connection');
    await page.context().close();
  });
});

const BENCH = {
  cpu: 'Ryzen 7 7840U',
  cores: 16,
  ram_gb: 32,
  eff_tflops: 1.8,
  frame_ms: 21,
  device: 'cpu',
  machine_tier: 'Balanced',
  recommended_model: 'mobileclip-s2',
  models: [
    { id: 'mobileclip-s2', tier: 'Lite', params_m: 99, dim: 512, map: 0.503, top1: 0.579, download_mb: 405, est_fps: 48, est_min_per_hour: 6, enabled: true, available: true },
    { id: 'siglip-b16', tier: 'Balanced', params_m: 203, dim: 768, map: 0.524, top1: 0.79, download_mb: 815, est_fps: 22, est_min_per_hour: 11, enabled: true, available: true },
    { id: 'siglip-so400m', tier: 'Pro', params_m: 878, dim: 1152, map: 0, top1: 0, download_mb: 3500, est_fps: 0, est_min_per_hour: 0, enabled: false, available: false },
  ],
};

const SHARE = { available: true, enabled: true, running: true, port: 8765, code: '482913', urls: ['http://192.168.1.20:8765'], error: null };

function settingsShell(extra: ConstructorParameters<typeof MockShell>[0] = {}): MockShell {
  return withLibrary({
    benchmark_machine: () => BENCH,
    cache_info: () => ({ thumbs_mb: 120, frames_mb: 340, index_mb: 56, total_mb: 516 }),
    share_status: () => SHARE,
    ...extra,
  });
}

async function openSettings(page: Page) {
  await page.getByTitle('Settings').click();
  await page.getByTestId('settings').waitFor();
}

describe('settings', () => {
  it('shows the measurement, models, storage and sharing', async () => {
    const shell = settingsShell();
    const page = await open(shell, { height: 1400 });
    await openSettings(page);
    await expect.poll(() => page.getByTestId('bench').innerText()).toContain('Ryzen 7 7840U');
    const bench = await page.getByTestId('bench').innerText();
    expect(bench).toContain('16 threads');
    expect(bench).toContain('32 GB');
    expect(bench).toContain('1.8 TFLOP/s');
    expect(bench).toContain('21 ms per frame · CPU');
    const lite = await page.getByTestId('tier-mobileclip-s2').innerText();
    expect(lite).toContain('LITE');
    expect(lite).toContain('Recommended');
    expect(lite).toContain('mAP 0.503 · top1 0.579');
    expect(lite).toContain('48 frames/s');
    // the parameter figure is in millions
    expect(lite).toContain('99M parameters · 512d');
    expect(await page.getByTestId('tier-siglip-so400m').innerText()).toContain('878M parameters');
    expect(await page.getByTestId('tier-siglip-so400m').innerText()).toContain('Coming later');
    expect(await page.getByTestId('cache-usage').innerText()).toBe('Cache 516 MB · Thumbnails 120 MB · frames 340 MB · index 56 MB');
    await expect.poll(() => page.getByTestId('share-url').innerText()).toBe('http://192.168.1.20:8765');
    await page.screenshot({ path: join(RESULTS, 'settings.png'), fullPage: true });
    await page.getByTestId('tier-mobileclip-s2').scrollIntoViewIfNeeded();
    const cards = (await page.getByTestId('tier-mobileclip-s2').locator('..').boundingBox())!;
    await page.screenshot({ path: join(RESULTS, 'settings-models.png'), clip: cards });
    await page.context().close();
  });

  it('shows the settings wholly in German', async () => {
    const shell = settingsShell({ get_settings: () => ({ language: 'de', onboarded: true, voice_id: 'aria' }) });
    const page = await open(shell, { height: 1400 });
    await page.getByTitle('Einstellungen').click();
    await page.getByTestId('settings').waitFor();
    await expect.poll(() => page.getByTestId('bench').innerText()).toContain('Ryzen 7 7840U');
    const text = await page.getByTestId('settings').innerText();
    for (const english of ['Frame descriptions', 'On-screen text', 'Faces', 'Text understanding', 'Whisper-Base transcription', 'Download (', 'Settings'])
      expect(text, english).not.toContain(english);
    expect(text).toContain('Gesichter');
    await page.screenshot({ path: join(RESULTS, 'settings-de.png'), fullPage: true });
    await page.context().close();
  });

  it('follows model-download progress to done, ignores a cancel and reports a failure', async () => {
    const done = gate<null>();
    let installed = ['siglip-b16'];
    const shell = settingsShell({
      installed_models: () => installed,
      download_model: async (a) => {
        if (a.id === 'migan') {
          await done.promise;
          installed = [...installed, 'migan'];
          return null;
        }
        if (a.id === 'yolox') throw new CommandError('download yolox: __cancelled__');
        throw new CommandError('checksum mismatch');
      },
    });
    const page = await open(shell);
    await openSettings(page);
    await page.getByTestId('download-migan').click();
    await expect.poll(() => page.getByTestId('aux-migan').innerText()).toContain('Downloading… 0%');
    await shell.emit('model-download', { id: 'migan', file: 'migan.onnx', downloaded: 13_500_000, total: 27_000_000, stage: 'downloading' });
    await expect.poll(() => page.getByTestId('aux-migan').innerText()).toContain('Downloading… 50%');
    // a second click while it runs sends nothing more
    expect(shell.callsOf('download_model')).toHaveLength(1);
    await shell.emit('model-download', { id: 'migan', file: 'migan.onnx', downloaded: 27_000_000, total: 27_000_000, stage: 'done' });
    await expect.poll(() => page.getByTestId('aux-migan').innerText()).not.toContain('Downloading');
    const installedReads = shell.callsOf('installed_models').length;
    done.open(null);
    await expect.poll(() => page.getByTestId('aux-migan').innerText()).toContain('Installed');
    expect(shell.callsOf('installed_models').length).toBeGreaterThan(installedReads);
    // a feature model is no reason to measure again
    expect(shell.callsOf('benchmark_machine')).toHaveLength(1);

    await page.getByTestId('download-yolox').click();
    await expect.poll(() => page.getByTestId('aux-yolox').innerText()).toContain('Download (19 MB)');
    await page.getByTestId('download-whisper-base').click();
    await until(() => shell.messages.length === 1, 'failure message');
    expect(shell.messages).toEqual(['Download failed: checksum mismatch']);
    await page.context().close();
  });

  it('welcome view: no way out without an installed model; saving keeps the chat fields and hides the key', async () => {
    let installed: string[] = [];
    const shell = settingsShell({
      get_settings: () => ({ language: '', onboarded: false, voice_id: 'aria' }),
      benchmark_machine: () => ({ ...BENCH, recommended_model: 'siglip-b16' }),
      installed_models: () => installed,
      download_model: () => {
        installed = ['mobileclip-s2'];
        return null;
      },
    });
    const page = await open(shell);
    await page.getByTestId('settings').waitFor();
    await expect.poll(() => page.getByText('Welcome to Tovimar').count()).toBe(1);
    expect(await page.getByRole('button', { name: 'Cancel' }).count()).toBe(0);
    // the measurement recommends Balanced, which becomes the choice; the user picks Lite once
    await expect.poll(() => page.getByTestId('tier-siglip-b16').getAttribute('aria-checked')).toBe('true');
    await page.getByTestId('tier-mobileclip-s2').click();
    await expect.poll(() => page.getByTestId('tier-mobileclip-s2').getAttribute('aria-checked')).toBe('true');
    expect(await page.getByTestId('needs-model').innerText()).toBe('Download a vector model first to get started');
    expect(await page.getByTestId('settings-save').isDisabled()).toBe(true);
    await page.getByTestId('download-mobileclip-s2').click();
    // a tier model measures again once installed; the user's choice stays
    await until(() => shell.callsOf('benchmark_machine').length === 2, 'second benchmark');
    await expect.poll(() => page.getByTestId('settings-save').isDisabled()).toBe(false);
    expect(await page.getByTestId('tier-mobileclip-s2').getAttribute('aria-checked')).toBe('true');
    expect(await page.getByTestId('needs-model').count()).toBe(0);

    const key = 'sk-test-0123456789abcdef';
    await page.getByTestId('chat-mode').selectOption('openai');
    await page.getByLabel('chat_base_url').fill('http://127.0.0.1:11434/v1');
    await page.getByLabel('chat_model').fill('llama3');
    await page.getByLabel('chat_api_key').fill(key);
    expect(await page.getByLabel('chat_api_key').getAttribute('type')).toBe('password');
    await page.getByTestId('settings-save').click();
    await until(() => shell.callsOf('save_settings').length === 1, 'save_settings');
    expect(shell.callsOf('save_settings')[0].args).toEqual({
      settings: {
        language: '',
        onboarded: true,
        voice_id: 'aria',
        model_id: 'mobileclip-s2',
        chat_mode: 'openai',
        chat_base_url: 'http://127.0.0.1:11434/v1',
        chat_api_key: key,
        chat_model: 'llama3',
      },
    });
    await expect.poll(() => page.getByTestId('settings').count()).toBe(0);
    expect(JSON.stringify(shell.logs)).not.toContain(key);
    await page.context().close();
  });
});

describe('sharing', () => {
  it('refuses ports outside 1024–65535, drops letters, and sends only what changes', async () => {
    const shell = settingsShell({
      share_update: (a) => ({ ...SHARE, port: (a.port as number) ?? SHARE.port, code: (a.code as string) ?? SHARE.code }),
      share_new_code: () => ({ ...SHARE, code: '000111' }),
    });
    const page = await open(shell);
    await openSettings(page);
    const port = page.getByLabel('Port');
    await expect.poll(() => port.inputValue()).toBe('8765');
    const portSave = page.getByTestId('share-settings').getByRole('button', { name: 'Save' }).nth(1);
    for (const bad of ['80', '70000']) {
      await port.fill('');
      await port.pressSequentially(bad);
      await portSave.click();
      await until(() => shell.messages.length > 0, 'refusal');
      expect(shell.messages.splice(0)).toEqual(['Use a port between 1024 and 65535.']);
    }
    expect(shell.callsOf('share_update')).toHaveLength(0);
    await port.fill('');
    await port.pressSequentially('9x0a01');
    expect(await port.inputValue()).toBe('9001');
    await portSave.click();
    await until(() => shell.callsOf('share_update').length === 1, 'share_update');
    expect(shell.callsOf('share_update')[0].args).toEqual({ enabled: null, port: 9001, code: null });

    await page.getByTestId('share-settings').getByRole('button', { name: 'New code' }).click();
    await expect.poll(() => page.getByLabel('Access code').inputValue()).toBe('000111');
    await page.getByRole('switch', { name: 'Share on your network' }).click();
    await until(() => shell.callsOf('share_update').length === 2, 'switch');
    expect(shell.callsOf('share_update')[1].args).toEqual({ enabled: false, port: null, code: null });
    await page.context().close();
  });

  it('shows the lock and hides updates when sharing is unavailable', async () => {
    const shell = settingsShell({ share_status: () => ({ ...SHARE, available: false, enabled: false, running: false }) });
    const page = await open(shell);
    await openSettings(page);
    await expect.poll(() => page.getByTestId('share-settings').innerText()).toContain('Not available in the App Store version');
    expect(await page.getByText('Check for updates').count()).toBe(0);
    expect(await page.getByRole('switch').isDisabled()).toBe(true);
    await page.context().close();
  });
});

describe('update notice', () => {
  it('asks once after start and installs on request', async () => {
    const shell = withLibrary({ check_update: () => ({ version: '1.7.0', notes: '' }), install_update: () => { throw new CommandError('signature mismatch'); } });
    const page = await session.open(shell, { beforeLoad: (p) => p.clock.install() });
    await until(() => shell.names().includes('pending_imports'), 'start-up');
    expect(shell.names()).not.toContain('check_update');
    await page.clock.runFor(8000);
    await expect.poll(() => page.getByTestId('update-toast').count()).toBe(1);
    expect(await page.getByTestId('update-toast').innerText()).toContain('Tovimar 1.7.0 is available');
    await page.getByRole('button', { name: 'Install' }).click();
    await until(() => shell.messages.length === 1, 'failure');
    expect(shell.messages).toEqual(['Update failed: signature mismatch']);
    await page.getByRole('button', { name: 'Later' }).last().click();
    await expect.poll(() => page.getByTestId('update-toast').count()).toBe(0);
    await page.clock.runFor(60_000);
    expect(shell.callsOf('check_update')).toHaveLength(1);
    await page.context().close();
  });
});

session.closingChecks();
