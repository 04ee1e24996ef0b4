// The editor's export and erase tools in Chromium on a fixed project, against
// the recording mock of the shell. The test page is bundled here from
// e2e/tools-page.tsx and styled with the built page's style sheet.
import { describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { CommandError, gate, MockShell, until } from './harness';
import { pageSession, type OpenOptions } from './session';

const session = pageSession({ fixturePage: 'tools-page.tsx' });

const open = (shell: MockShell, opts: OpenOptions = {}): Promise<Page> => session.open(shell, { fixture: true, width: 1100, height: 1100, ...opts });

const CROP_ANSWER = { keyframes: [{ t: 0, cx: 0.42, cy: 0.5 }, { t: 2, cx: 0.58, cy: 0.5 }], crop_w: 0.3164, crop_h: 1, source: 'auto', tracked: 2 };

describe('export', () => {
  it('sends the exact export_timeline request of the fixture project and shows its progress', async () => {
    const finish = gate<string>();
    const shell = new MockShell({ reframe_clip: () => CROP_ANSWER, export_timeline: () => finish.promise });
    shell.saveAnswer = '/home/u/Movies/trip.mp4';
    const page = await open(shell);
    await page.getByRole('button', { name: 'Export MP4' }).click();
    await until(() => shell.callsOf('export_timeline').length === 1, 'export_timeline');
    expect(shell.saves).toEqual([{ defaultPath: 'tovimar_export.mp4', filters: [{ name: 'Video', extensions: ['mp4'] }] }]);
    expect(shell.callsOf('reframe_clip').map((c) => c.args)).toEqual([
      { req: { path: '/media/trip/beach/sunset_pier.mp4', start: 1.5, end: 4, aspect: '9:16', mode: 'auto', offset: 0 } },
      { req: { path: '/media/trip/city/neon_rain.mp4', start: 10, end: 12.5, aspect: '9:16', mode: 'auto', offset: 0 } },
    ]);
    const crop = { keyframes: CROP_ANSWER.keyframes, cropW: 0.3164, cropH: 1 };
    const white = { size: 64, color: '#FFFFFF', position: 'bottom' };
    expect(shell.callsOf('export_timeline')[0].args).toEqual({
      req: {
        clips: [
          { path: '/media/trip/beach/sunset_pier.mp4', start: 1.5, end: 4, reframe: crop },
          { path: '/media/trip/city/neon_rain.mp4', start: 10, end: 12.5, reframe: crop },
        ],
        out: '/home/u/Movies/trip.mp4',
        aspect: '9:16',
        resolution: 1080,
        audio: { path: '/music/drive.mp3', gain: 0.8, inPoint: 4, offset: 0, dur: 5 },
        subtitles: [
          { start: 0.2, end: 1.8, text: 'Golden hour', style: { size: 48, color: '#FFD60A', position: 'top' } },
          { start: 2.5, end: 4.7, text: 'The city glows in the rain.', style: white },
        ],
        subtitleStyle: white,
        burnSubtitles: true,
        keepSourceAudio: false,
        narration: [
          { path: '/home/u/.cache/tovimar/tts/sc1.wav', start: 2.5, dur: 2.2 },
          { path: '/voice/intro.wav', start: 0.5, dur: 1.5, gain: 1.2 },
        ],
        duck: true,
      },
    });
    await expect.poll(() => page.getByTestId('export-progress').innerText()).toContain('Cutting clip 1 of 2');
    await shell.emit('export-progress', { stage: 'concat', done: 2, total: 2 });
    await expect.poll(() => page.getByTestId('export-progress').innerText()).toContain('Joining clips…');
    expect(await page.getByRole('button', { name: 'Export MP4' }).isDisabled()).toBe(true);
    // the last stage shows no spinner, and the line is gone while the outcome is shown
    await shell.emit('export-progress', { stage: 'done', done: 2, total: 2 });
    await expect.poll(() => page.getByTestId('export-progress').innerText()).toContain('Done');
    expect(await page.getByTestId('export-progress').locator('.animate-spin').count()).toBe(0);
    const closeMessage = gate();
    shell.holdMessages = closeMessage.promise;
    finish.open('/home/u/Movies/trip.mp4');
    await until(() => shell.messages.length === 1, 'done message');
    expect(shell.messages).toEqual(['Export complete: /home/u/Movies/trip.mp4']);
    await expect.poll(() => page.getByTestId('export-progress').count()).toBe(0);
    expect(await page.getByRole('button', { name: 'Export MP4' }).isDisabled()).toBe(false);
    closeMessage.open();
    await page.context().close();
  });

  it('writes a timeline file from the menu and reports a failed render', async () => {
    const shell = new MockShell({ export_nle: () => null, reframe_clip: () => CROP_ANSWER, export_timeline: () => { throw new CommandError('ffmpeg exited with status 1'); } });
    shell.saveAnswer = '/home/u/cut.edl';
    const page = await open(shell);
    await page.getByRole('button', { name: 'Export timeline' }).click();
    await page.getByRole('menuitem', { name: 'EDL (.edl)' }).click();
    await until(() => shell.callsOf('export_nle').length === 1, 'export_nle');
    expect(shell.saves.at(-1)).toEqual({ defaultPath: 'tovimar_cut.edl', filters: [{ name: 'EDL', extensions: ['edl'] }] });
    expect(shell.callsOf('export_nle')[0].args).toEqual({
      req: {
        clips: [
          { path: '/media/trip/beach/sunset_pier.mp4', start: 1.5, end: 4 },
          { path: '/media/trip/city/neon_rain.mp4', start: 10, end: 12.5 },
        ],
        out: '/home/u/cut.edl',
        format: 'edl',
        aspect: '9:16',
        resolution: 1080,
        title: 'Tovimar Cut',
      },
    });
    await until(() => shell.messages.length === 1, 'nle message');
    await page.getByRole('button', { name: 'Export all formats' }).click();
    await until(() => shell.messages.length === 2, 'failure');
    expect(shell.messages).toEqual(['Export complete: /home/u/cut.edl', 'Export failed: ffmpeg exited with status 1']);
    expect(shell.callsOf('export_timeline')).toHaveLength(1);
    await page.context().close();
  });
});

describe('erase', () => {
  it('sends the drawn box as the rect mask and replaces the clip', async () => {
    const shell = new MockShell({ erase_clip: () => '/home/u/neon_rain_clean.mp4' });
    shell.saveAnswer = '/home/u/neon_rain_clean.mp4';
    const page = await open(shell);
    await page.getByRole('button', { name: 'Draw box' }).click();
    expect(await page.getByRole('button', { name: 'Erase', exact: true }).isDisabled()).toBe(true);
    const pic = page.getByTestId('erase-overlay').locator('img');
    await expect.poll(async () => (await pic.boundingBox())?.width ?? 0).toBeGreaterThan(100);
    const b = (await pic.boundingBox())!;
    await page.mouse.move(b.x + b.width * 0.25, b.y + b.height * 0.2);
    await page.mouse.down();
    await page.mouse.move(b.x + b.width * 0.6, b.y + b.height * 0.5, { steps: 4 });
    // dragging past the picture clamps to its edge
    await page.mouse.move(b.x + b.width * 1.2, b.y + b.height * 0.6, { steps: 4 });
    await page.mouse.up();
    await expect.poll(() => page.getByTestId('erase-box').innerText()).toBe('75% × 40%');
    await page.getByRole('button', { name: 'Erase', exact: true }).click();
    await until(() => shell.callsOf('erase_clip').length === 1, 'erase_clip');
    expect(shell.saves).toEqual([{ defaultPath: 'neon_rain_clean.mp4', filters: [{ name: 'Video', extensions: ['mp4'] }] }]);
    const req = shell.callsOf('erase_clip')[0].args.req as { mask: Record<string, number> };
    expect(req).toMatchObject({ path: '/media/trip/city/neon_rain.mp4', start: 10, end: 12.5, out: '/home/u/neon_rain_clean.mp4' });
    expect(req.mask.kind).toBe('rect');
    expect(req.mask.x).toBeCloseTo(0.25, 2);
    expect(req.mask.y).toBeCloseTo(0.2, 2);
    expect(req.mask.x + req.mask.w).toBe(1);
    expect(req.mask.h).toBeCloseTo(0.4, 2);
    await until(() => shell.messages.length === 1, 'done');
    expect(shell.messages).toEqual(['Erase done — saved to /home/u/neon_rain_clean.mp4']);
    const secondClip = async () => JSON.parse(await page.getByTestId('clips').innerText())[1];
    await expect.poll(secondClip).toMatchObject({ path: '/home/u/neon_rain_clean.mp4', srcStart: 0, srcEnd: 2.5 });
    await expect.poll(() => page.getByTestId('erase-overlay').count()).toBe(0);
    await page.context().close();
  });
});

describe('beats', () => {
  it('matches the cuts to the bar lines counted from the first downbeat, and applies a tapped tempo', async () => {
    const beats = Array.from({ length: 17 }, (_, i) => i * 0.5);
    const shell = new MockShell({ detect_beats: () => ({ bpm: 120, beat_times: beats, downbeat_times: [0.5, 2.5, 4.5] }) });
    // the taps are timed by the page's clock, which the test moves: a slow machine cannot stretch the gap
    const page = await open(shell, { beforeLoad: (p) => p.clock.install() });
    await expect.poll(() => page.getByTestId('beat-panel').innerText()).toContain('17 beats found');
    expect(shell.callsOf('detect_beats')[0].args).toEqual({ path: '/music/drive.mp3' });
    await page.getByRole('button', { name: 'Cut to the beat' }).click();
    const ends = async () => JSON.parse(await page.getByTestId('clips').innerText()).map((c: { srcEnd: number }) => c.srcEnd);
    // bar lines at 0.5, 2.5, 4.5 …: the first cut moves to 0.5, the second to 2.5
    await expect.poll(ends).toEqual([2, 12]);

    await page.getByRole('button', { name: 'Tap tempo' }).click();
    expect(await page.getByRole('button', { name: 'Tap at least twice' }).isDisabled()).toBe(true);
    await page.clock.pauseAt(Date.now() + 60_000);
    await page.getByRole('button', { name: 'Start tapping' }).click();
    await page.clock.runFor(500);
    await page.getByRole('button', { name: '1 taps' }).click();
    await page.getByRole('button', { name: 'Use 120 BPM' }).click();
    // a beat every half second over the 8 s span and one step past it
    await expect.poll(() => page.getByTestId('beat-panel').innerText()).toContain('18 beats found · 120 BPM');
    await page.getByRole('button', { name: 'Reset' }).click();
    expect(await page.getByRole('button', { name: 'Start tapping' }).count()).toBe(1);
    await page.context().close();
  });
});

session.closingChecks();
