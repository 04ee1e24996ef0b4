// The timeline editor and projects in Chromium, against the recording mock.
import { describe, expect, it } from 'vitest';
import { join } from 'node:path';
import type { Page } from 'playwright-core';
import { CommandError, MockShell, RESULTS, until } from './harness';
import { pageSession } from './session';
import { clipShot, timelineClip } from './fixtures';
import type { Shot } from '../src/lib/types';

const session = pageSession();

const shot = (id: string, start: number, end: number): Shot => clipShot(id, start, end);
const A = shot('pier', 2, 6);
const B = shot('waves', 10, 13);
const clip = timelineClip;

// A project saved in the older form: one background `audio` and `voiceovers`.
const SAVED = {
  clips: [clip('tl901', A), clip('tl902', B)],
  bin: [A, B],
  scenes: [],
  aspect: '16:9',
  resolution: 720,
  audio: { path: '/music/song.mp3', gain: 0.8, offset: 0, inPoint: 1, dur: 12 },
  voiceovers: [{ id: 'vo1', path: '/voice/1.wav', start: 2, dur: 1.5, label: 'hello' }],
  subtitles: [{ start: 0.5, end: 2, text: 'Hello <i>there</i>' }],
  subStyle: { size: 84, color: '#FFD54A', position: 'top' },
  keepSourceAudio: false,
  voiceId: 'aria',
};

function projectShell(data: Record<string, unknown> = SAVED): MockShell {
  return new MockShell({
    take_pending_open: () => 'p1',
    load_project: (a) => (a.id === 'p1' ? { id: 'p1', name: 'Trip', created_at: 1, updated_at: 2, data } : null),
    save_project: (a) => {
      const input = a.input as { id?: string; name: string };
      return { id: input.id ?? 'p2', name: input.name, created_at: 1, updated_at: 3 };
    },
  });
}

const clips = (page: Page) => page.getByTestId('tl-clip');
const dirty = (page: Page) => page.getByTestId('dirty-dot').count();

async function dragBy(page: Page, testId: string, dx: number) {
  const box = (await page.getByTestId(testId).boundingBox())!;
  const x = box.x + box.width / 2;
  const y = box.y + box.height / 2;
  await page.mouse.move(x, y);
  await page.mouse.down();
  for (let i = 1; i <= 4; i++) await page.mouse.move(x + (dx * i) / 4, y);
  await page.mouse.up();
}

async function seek(page: Page, seconds: number) {
  const box = (await page.getByTestId('ruler').boundingBox())!;
  await page.mouse.click(box.x + seconds * 56, box.y + box.height / 2);
}

describe('editor', () => {
  it('opens an older project, trims, splits, undoes and saves the exact project data', async () => {
    const shell = projectShell();
    const page = await session.open(shell, { width: 1440, height: 900 });
    await expect.poll(() => clips(page).count()).toBe(2);
    expect(shell.callsOf('load_project')[0].args).toEqual({ id: 'p1' });
    expect(await page.getByTestId('project-menu').innerText()).toContain('Trip');
    expect(await page.getByTestId('tl-audio').count()).toBe(2);
    expect(await page.getByTestId('tl-sub').innerText()).toBe('Hello <i>there</i>');
    expect(await dirty(page)).toBe(0);

    // Trim the first clip's end by one second (zoom 56 px/s).
    await clips(page).first().click();
    await dragBy(page, 'trim-right', -56);
    await expect.poll(() => page.getByTestId('clip-duration').innerText()).toBe('3.0s');
    await expect.poll(() => dirty(page)).toBe(1);

    // Split the second clip (3..6 on the timeline) at 4.5 s.
    await seek(page, 4.5);
    await page.keyboard.press('s');
    await expect.poll(() => clips(page).count()).toBe(3);
    await page.mouse.move(700, 300);
    await page.screenshot({ path: join(RESULTS, 'editor.png') });

    // Undo the split and the trim; redo the trim.
    await page.keyboard.press('Control+z');
    await expect.poll(() => clips(page).count()).toBe(2);
    await page.keyboard.press('Control+z');
    await expect.poll(() => page.getByTestId('clips-and-dur').innerText()).toBe('2 clips · 0:07');
    await expect.poll(() => dirty(page)).toBe(0);
    await page.keyboard.press('Control+Shift+z');
    await expect.poll(() => page.getByTestId('clips-and-dur').innerText()).toBe('2 clips · 0:06');

    await page.keyboard.press('Control+s');
    await until(() => shell.callsOf('save_project').length === 1, 'save_project');
    const input = shell.callsOf('save_project')[0].args.input as { id: string; name: string; data: Record<string, any> };
    expect(Object.keys(shell.callsOf('save_project')[0].args)).toEqual(['input']);
    expect(input.id).toBe('p1');
    expect(input.name).toBe('Trip');
    const data = input.data;
    expect(data.audios[0].id).toMatch(/^au\d+$/);
    expect(data.subtitles[0].id).toMatch(/^tx\d+$/);
    expect(data.clips.map((c: { id: string }) => c.id)).toEqual(['tl901', 'tl902']);
    expect({
      ...data,
      audios: data.audios.map(({ id, ...a }: { id: string }) => a),
      subtitles: data.subtitles.map(({ id, ...s }: { id: string }) => s),
    }).toEqual({
      clips: [{ ...SAVED.clips[0], srcEnd: 5 }, SAVED.clips[1]],
      bin: [A, B],
      scenes: [],
      aspect: '16:9',
      resolution: 720,
      audios: [
        { path: '/music/song.mp3', gain: 0.8, offset: 0, inPoint: 1, dur: 12, kind: 'music', beat: true, label: 'song.mp3' },
        { path: '/voice/1.wav', gain: 1, offset: 2, inPoint: 0, dur: 1.5, kind: 'voice', beat: false, label: 'hello' },
      ],
      subtitles: [{ start: 0.5, end: 2, text: 'Hello <i>there</i>' }],
      subStyle: { size: 84, color: '#FFD54A', position: 'top' },
      keepSourceAudio: false,
      voiceId: 'aria',
    });
    await expect.poll(() => dirty(page)).toBe(0);

    // Leaving for the library and returning keeps the work and marks nothing.
    await page.getByTestId('nav').getByText('Library').click();
    await page.getByTestId('nav').getByText('Editor').click();
    await expect.poll(() => clips(page).count()).toBe(2);
    expect(await page.getByTestId('tl-audio').count()).toBe(2);
    expect(await page.getByTestId('tl-sub').count()).toBe(1);
    expect(await dirty(page)).toBe(0);

    // Save as: a name is asked for and the save carries no id.
    await page.getByTestId('project-menu').click();
    await page.getByText('Save as…').click();
    const name = page.getByTestId('name-dialog').locator('input');
    expect(await name.inputValue()).toBe('Trip');
    await name.fill('  Trip v2 ');
    await name.press('Enter');
    await until(() => shell.callsOf('save_project').length === 2, 'the second save_project');
    const second = shell.callsOf('save_project')[1].args.input as Record<string, unknown>;
    expect(Object.keys(second)).toEqual(['name', 'data']);
    expect(second.name).toBe('Trip v2');
    await expect.poll(() => page.getByTestId('project-menu').innerText()).toContain('Trip v2');
    await page.context().close();
  });

  it('reorders clips from the strip; adds, retimes, restyles and removes subtitles; removing a split half keeps its bin entry', async () => {
    const shell = projectShell();
    const page = await session.open(shell, { width: 1440, height: 900 });
    await expect.poll(() => clips(page).count()).toBe(2);

    // Dragging the second clip card onto the first reorders the clips, and the bin follows.
    await page.getByTestId('clip-card').nth(1).dragTo(page.getByTestId('clip-card').first());
    await expect.poll(() => clips(page).allInnerTexts()).toEqual(['waves.mp4', 'pier.mp4']);
    expect(await page.getByTestId('bin-entry').allInnerTexts()).toEqual([
      expect.stringContaining('waves.mp4'),
      expect.stringContaining('pier.mp4'),
    ]);
    await page.getByTestId('undo').click();
    await expect.poll(() => clips(page).allInnerTexts()).toEqual(['pier.mp4', 'waves.mp4']);

    await seek(page, 3.2);
    await page.getByTestId('timeline').getByRole('button', { name: 'Text' }).click();
    await expect.poll(() => page.getByTestId('tl-sub').count()).toBe(2);
    await page.getByTestId('sub-text').fill('Sunset');
    await page.getByTestId('properties').getByRole('button', { name: 'S', exact: true }).click();
    await expect.poll(() => page.getByTestId('viewer-subtitle').innerText()).toBe('Sunset');
    // size S is 48 of 1080 lines of the viewer's height
    const viewerH = (await page.getByTestId('viewer').boundingBox())!.height;
    const fontPx = await page.getByTestId('viewer-subtitle').locator('span').evaluate((e) => parseFloat(getComputedStyle(e).fontSize));
    expect(fontPx).toBe(Math.max(9, Math.round((viewerH * 48) / 1080)));
    // the new subtitle runs 3.2..5.7; pulling its end far left stops it at 0.3 s long
    const sub = page.getByTestId('tl-sub').nth(1);
    const box = (await sub.boundingBox())!;
    await page.mouse.move(box.x + box.width - 2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + 2, box.y + box.height / 2, { steps: 4 });
    await page.mouse.up();
    await expect.poll(async () => (await sub.boundingBox())!.width).toBeCloseTo(0.3 * 56, 0);
    await page.keyboard.press('Delete');
    await expect.poll(() => page.getByTestId('tl-sub').count()).toBe(1);

    // Split the first clip, remove one half: the entry stays; remove the other: it goes.
    await seek(page, 1.5);
    await page.getByTestId('split').click();
    await expect.poll(() => clips(page).count()).toBe(3);
    for (const left of [2, 1]) {
      await clips(page).first().click();
      await page.keyboard.press('Backspace');
      await expect.poll(() => page.getByTestId('bin-entry').count()).toBe(left);
    }
    await page.context().close();
  });
});

describe('audio tracks', () => {
  it('the first music track starts at 0 and drives the beat; later ones start at the playhead', async () => {
    const { audio, voiceovers, ...silent } = SAVED;
    const shell = projectShell(silent);
    shell.on('audio_duration', (a) => {
      if (a.path === '/music/broken.mp3') throw new CommandError('ffprobe failed');
      return 3.456;
    });
    const page = await session.open(shell, { width: 1440, height: 900 });
    await expect.poll(() => clips(page).count()).toBe(2);
    const add = page.getByTestId('timeline').getByRole('button', { name: 'Audio' });

    shell.openAnswer = '/music/broken.mp3';
    await seek(page, 2.5);
    await add.click();
    await expect.poll(() => page.getByTestId('tl-audio').count()).toBe(1);
    shell.openAnswer = '/music/other.mp3';
    await add.click();
    await expect.poll(() => page.getByTestId('tl-audio').count()).toBe(2);
    shell.openAnswer = null;
    await add.click();
    await page.keyboard.press('Control+s');
    await until(() => shell.callsOf('save_project').length === 1, 'save_project');
    const data = (shell.callsOf('save_project')[0].args.input as { data: { audios: object[] } }).data;
    expect(data.audios.map(({ id, ...a }: any) => a)).toEqual([
      // an unknown length runs to the film's end, at least 4 s
      { path: '/music/broken.mp3', gain: 1, offset: 0, inPoint: 0, dur: 7, kind: 'music', beat: true, label: 'broken.mp3' },
      { path: '/music/other.mp3', gain: 1, offset: 2.5, inPoint: 0, dur: 3.46, kind: 'music', beat: false, label: 'other.mp3' },
    ]);
    expect(shell.callsOf('audio_duration').map((c) => c.args)).toEqual([{ path: '/music/broken.mp3' }, { path: '/music/other.mp3' }]);

    // the new track is selected: Delete removes it
    await page.keyboard.press('Delete');
    await expect.poll(() => page.getByTestId('tl-audio').count()).toBe(1);
    await page.context().close();
  });
});

session.closingChecks();
