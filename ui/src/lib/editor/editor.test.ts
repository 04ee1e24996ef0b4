import { describe, expect, it } from 'vitest';
import type { Shot } from '../types';
import type { Scene } from '../search';
import { newProjectData, nextId, projectSignature, restoreProject, type AudioTrack, type Clip } from './project';
import {
  emptyHistory,
  layout,
  packLanes,
  pushHistory,
  rebuildClips,
  removeClip,
  reorderClips,
  seekTime,
  splitAt,
  stepHistory,
  trimAudio,
  trimClip,
  trimSubtitle,
  editorSpan,
  type Snapshot,
} from './timeline';

const shot = (id: string, start = 0, end = 4): Shot => ({
  id, path: `/v/${id}.mp4`, source: `${id}.mp4`, thumb: `/t/${id}.jpg`, start, end, score: 0.9, kind: 'clip',
});
const scene = (id: string, pick: Shot, dur?: number): Scene => ({
  id, line: id, picks: [pick], chosen: 0, narrationText: id,
  ...(dur !== undefined ? { narration: { audioPath: '/n.wav', dur, status: 'ready' as const, cues: [] } } : {}),
});
const ranges = (clips: Clip[]) => clips.map((c) => [c.binId, c.srcStart, c.srcEnd, c.narrationDriven]);

describe('clips follow the bin', () => {
  const a = shot('a', 2, 6);
  const b = shot('b', 10, 13);

  it('makes a clip per new entry, drops departed entries, keeps split entries and trimmed clips', () => {
    let clips = rebuildClips([], [a, b], []);
    expect(ranges(clips)).toEqual([['a', 2, 6, false], ['b', 10, 13, false]]);
    expect(rebuildClips(clips, [a, b], [])).toEqual(clips);
    clips = splitAt(clips, 1)!.map((c, i) => (i === 2 ? { ...c, srcEnd: 12 } : c));
    const again = rebuildClips(clips, [b, a], [scene('s', a, 9), scene('t', b, 9)]);
    expect(ranges(again)).toEqual([['b', 10, 12, false], ['a', 2, 3, false], ['a', 3, 6, false]]);
    expect(ranges(rebuildClips(clips, [b], []))).toEqual([['b', 10, 12, false]]);
  });

  it('a whole-range clip follows its narration, and returns to the hit when narration goes', () => {
    const withNarration = rebuildClips([], [a], [scene('s', a, 1.5)]);
    expect(ranges(withNarration)).toEqual([['a', 2, 3.5, true]]);
    expect(ranges(rebuildClips(withNarration, [a], [scene('s', a, 5)]))).toEqual([['a', 2, 7, true]]);
    expect(ranges(rebuildClips(withNarration, [a], []))).toEqual([['a', 2, 6, false]]);
    // trimmed back to the full hit range, it follows the narration again
    const trimmed = [trimClip(withNarration[0], 'right', 0.5)];
    expect(trimmed[0].narrationDriven).toBe(false);
    const full = [{ ...trimmed[0], srcEnd: 6 }];
    expect(ranges(rebuildClips(full, [a], [scene('s', a, 1.5)]))).toEqual([['a', 2, 3.5, true]]);
  });
});

describe('editing operations', () => {
  const bin = [shot('a', 0, 4), shot('b', 0, 3), shot('c', 5, 7)];
  const clips = rebuildClips([], bin, []);

  it('splits only more than 0.05 s inside a clip', () => {
    expect(splitAt(clips, 0.04)).toBeNull();
    expect(splitAt(clips, 3.97)).toBeNull();
    expect(splitAt(clips, 20)).toBeNull();
    const split = splitAt(clips, 5)!;
    expect(ranges(split)).toEqual([['a', 0, 4, false], ['b', 0, 1, false], ['b', 1, 3, false], ['c', 5, 7, false]]);
    expect(new Set(split.map((c) => c.id)).size).toBe(4);
  });

  it('removing the halves of a split clip keeps the entry until the last goes', () => {
    const split = splitAt(clips, 5)!;
    const one = removeClip(split, bin, split[1].id);
    expect(one.bin.map((b) => b.id)).toEqual(['a', 'b', 'c']);
    const both = removeClip(one.clips, one.bin, split[2].id);
    expect(both.bin.map((b) => b.id)).toEqual(['a', 'c']);
    expect(both.clips.map((c) => c.binId)).toEqual(['a', 'c']);
  });

  it('reordering moves the clip and makes the bin follow, clipless entries last', () => {
    const lonely = shot('z');
    const { clips: moved, bin: newBin } = reorderClips(clips, [...bin, lonely], clips[2].id, clips[0].id);
    expect(moved.map((c) => c.binId)).toEqual(['c', 'a', 'b']);
    expect(newBin.map((b) => b.id)).toEqual(['c', 'a', 'b', 'z']);
  });

  it.each([
    ['left', 10, 3.8],
    ['left', -10, 0],
    ['right', -10, 0.2],
    ['right', 1.5, 5.5],
  ] as const)('trims the %s edge by %d s', (edge, shift, expected) => {
    const c = trimClip(clips[0], edge, shift);
    expect(edge === 'left' ? c.srcStart : c.srcEnd).toBeCloseTo(expected);
  });

  it('pulls a trimmed end to a beat within 8 px, never below 0.2 s', () => {
    const opts = { clipStart: 0, beats: [4.5], snapping: true, zoom: 56 };
    expect(trimClip(clips[0], 'right', 0.4, opts).srcEnd).toBeCloseTo(4.5);
    expect(trimClip(clips[0], 'right', 0.2, opts).srcEnd).toBeCloseTo(4.2);
    expect(trimClip(clips[0], 'right', 0.4, { ...opts, snapping: false }).srcEnd).toBeCloseTo(4.4);
  });

  it('seeks within the span and snaps to clip edges', () => {
    const opts = { snapping: true, zoom: 56, clips };
    expect(seekTime(4.1, 9, opts)).toBe(4);
    expect(seekTime(4.3, 9, opts)).toBe(4.3);
    expect(seekTime(50, 9, opts)).toBe(9);
    expect(seekTime(-2, 9, { ...opts, snapping: false })).toBe(0);
  });

  it('keeps subtitles at least 0.3 s and audio at least 0.5 s', () => {
    const sub = { id: 'tx1', start: 2, end: 4, text: 'hi' };
    expect(trimSubtitle(sub, 'left', 3.9).start).toBe(3.7);
    expect(trimSubtitle(sub, 'right', 0).end).toBe(2.3);
    const track: AudioTrack = { id: 'au1', path: '/m.mp3', gain: 1, offset: 2, inPoint: 1, dur: 6, kind: 'music', beat: true, label: 'm.mp3' };
    expect(trimAudio(track, 'left', 3)).toMatchObject({ offset: 3, inPoint: 2, dur: 5 });
    expect(trimAudio(track, 'left', 0)).toMatchObject({ offset: 0, inPoint: 0, dur: 8 });
    expect(trimAudio(track, 'left', 99)).toMatchObject({ offset: 7.5, dur: 0.5 });
    expect(trimAudio(track, 'right', 0).dur).toBe(0.5);
  });

  it('lays clips end to end and packs overlapping tracks into lanes', () => {
    expect(layout(clips).map((c) => [c.start, c.dur])).toEqual([[0, 4], [4, 3], [7, 2]]);
    expect(editorSpan(clips, [], [])).toBe(9);
    expect(editorSpan([], [], [])).toBe(8);
    const items = [{ s: 0, e: 5 }, { s: 4.9995, e: 6 }, { s: 3, e: 4 }, { s: 5, e: 9 }];
    expect(packLanes(items, (x) => x.s, (x) => x.e)).toEqual([[items[0], items[1]], [items[2], items[3]]]);
  });
});

describe('undo history', () => {
  const snap = (n: number): Snapshot => ({ clips: [], bin: [shot(`s${n}`)], scenes: [] });

  it('keeps the last 50 changes; a new change empties redo', () => {
    let h = emptyHistory();
    for (let i = 1; i <= 51; i++) h = pushHistory(h, snap(i));
    expect(h.undo).toHaveLength(50);
    let current = snap(52);
    for (let i = 0; i < 50; i++) {
      const step = stepHistory(h, current)!;
      h = step.history;
      current = step.state;
    }
    expect(current.bin[0].id).toBe('s2');
    expect(stepHistory(h, current)).toBeNull();
    const redo = stepHistory(h, current, true)!;
    expect(redo.state.bin[0].id).toBe('s3');
    expect(pushHistory(redo.history, snap(99)).redo).toEqual([]);
  });
});

describe('project data', () => {
  it('restores older data: one audio and voiceovers become tracks, subtitles get ids, the rest defaults', () => {
    const p = restoreProject({
      audio: { path: '/m/song.mp3', offset: 1, inPoint: 2 },
      voiceovers: [{ id: 'vo1', path: '/v/1.wav', start: 3, dur: 2, label: '' }],
      subtitles: [{ start: 0, end: 1, text: 'x' }],
      aspect: '9:16',
    });
    expect(p.audios.map(({ id, ...a }) => a)).toEqual([
      { path: '/m/song.mp3', gain: 1, offset: 1, inPoint: 2, dur: 0, kind: 'music', beat: true, label: 'song.mp3' },
      { path: '/v/1.wav', gain: 1, offset: 3, inPoint: 0, dur: 2, kind: 'voice', beat: false, label: 'voice' },
    ]);
    expect(p.audios[1].id).toBe('vo1');
    expect(p.subtitles[0].id).toMatch(/^tx\d+$/);
    expect({ ...p, audios: [], subtitles: [] }).toEqual({ ...newProjectData(), aspect: '9:16' });
    expect(restoreProject(null)).toEqual(newProjectData());
  });

  it('ids made after restoring saved data never repeat one of its ids', () => {
    const p = restoreProject({
      clips: [{ id: 'tl900' }],
      audios: [{ id: 'au904', path: '/m.mp3' }],
      subtitles: [{ id: 'tx907', start: 0, end: 1, text: 'x' }, { start: 1, end: 2, text: 'y' }],
    });
    const taken = new Set([...p.clips, ...p.audios, ...p.subtitles].map((x) => x.id));
    expect(taken.size).toBe(4);
    for (const prefix of ['tl', 'au', 'tx'] as const) {
      const id = nextId(prefix);
      expect(Number(id.slice(2))).toBeGreaterThan(907);
      expect(taken.has(id)).toBe(false);
    }
  });

  it('the signature ignores ids, labels and sub-millisecond noise but sees real changes', () => {
    const base = { ...newProjectData(), bin: [shot('a')], clips: rebuildClips([], [shot('a')], []) };
    const sig = projectSignature(base);
    const relabelled = { ...base, clips: base.clips.map((c) => ({ ...c, id: 'other', label: 'x', srcEnd: c.srcEnd + 0.0001 })) };
    expect(projectSignature(relabelled)).toBe(sig);
    for (const changed of [
      { ...base, aspect: '1:1' as const },
      { ...base, clips: base.clips.map((c) => ({ ...c, srcEnd: c.srcEnd - 0.5 })) },
      { ...base, subtitles: [{ id: 'tx', start: 0, end: 1, text: 'a' }] },
      { ...base, keepSourceAudio: false },
    ]) {
      expect(projectSignature(changed)).not.toBe(sig);
    }
  });
});
