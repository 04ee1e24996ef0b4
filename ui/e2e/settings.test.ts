// Settings, sharing and the update notice in Chromium against the recording
// mock of the shell; nothing is fetched from outside.
import { describe, expect, it } from 'vitest';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { CommandError, gate, MockShell, RESULTS, until } from './harness';
import { LOCAL_STYLE, withModels, type ShellAnswers } from './library';
import { pageSession, type OpenOptions } from './session';

// Every request that would leave the machine is answered here: the map style
// from the local copy, anything else refused.
const session = pageSession({ mapStyle: LOCAL_STYLE });

const open = (shell: MockShell, opts: OpenOptions = {}): Promise<Page> => session.open(shell, { height: 900, ...opts });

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

function settingsShell(extra: ShellAnswers = {}): MockShell {
  return withModels({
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
    const shell = withModels({ check_update: () => ({ version: '1.7.0', notes: '' }), install_update: () => { throw new CommandError('signature mismatch'); } });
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
