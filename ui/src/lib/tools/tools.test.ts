import { describe, expect, it } from 'vitest';
import { beatLines, beatMatch, gridFromTempo, gridTimes, NO_TAPS, phaseOfGrid, tap, type TapState } from './beats';
import { narrationCues, scenesToNarrate, sceneTopScore, splitNarration, type NarratedScene } from './narration';
import { cropCenterAt, cropOfResult, reframeRequest, reframeSignature } from './reframe';
import { boxBetween, eraseBoxUsable, eraseOutputName, eraseRequest, eraseRunnable } from './erase';
import {
  aspectFileName,
  exportFileName,
  exportRequest,
  nleRequest,
  nleSaveOptions,
  transcriptSubtitles,
  ttsCloneRequest,
  ttsRequest,
  type ExportSource,
} from './exports';

const taps = (times: number[]): TapState => times.reduce(tap, NO_TAPS);

describe('tap tempo', () => {
  it('starts over after a pause of more than 2.5 s and keeps the last 8 taps', () => {
    expect(taps([0, 3000, 6000, 9000]).bpm).toBe(0);
    expect(taps([0, 3000, 6000, 9000]).count).toBe(1);
    const ten = taps(Array.from({ length: 10 }, (_, i) => i * 500));
    expect(ten).toMatchObject({ bpm: 120, count: 10 });
    expect(ten.taps).toHaveLength(8);
    // 0, 400, 1000: mean gap 500 ms; rounding to one decimal
    expect(taps([0, 400, 1000]).bpm).toBe(120);
    expect(taps([0, 700]).bpm).toBe(85.7);
    // exactly 2.5 s still counts as the same run
    expect(taps([0, 2500]).bpm).toBe(24);
  });

  it('turns a tempo into beats from 0 to one step past the span, a downbeat every 4th', () => {
    const g = gridFromTempo(120, 10)!;
    expect(g.beat_times[0]).toBe(0);
    expect(g.beat_times.at(-1)).toBe(10.5);
    expect(g.beat_times).toHaveLength(22);
    expect(g.downbeat_times).toEqual([0, 2, 4, 6, 8, 10]);
    expect(gridFromTempo(0, 10)).toBeNull();
    // steps that are not exact in binary are rounded to milliseconds
    expect(gridFromTempo(90, 2)!.beat_times).toEqual([0, 0.667, 1.333, 2, 2.667]);
  });
});

describe('beat grid', () => {
  const beats = [0.5, 1, 1.5, 2, 2.5, 3, 3.5, 4, 4.5, 5];

  it('finds the phase at the first downbeat and counts grid lines from it', () => {
    expect(phaseOfGrid({ bpm: 120, beat_times: beats, downbeat_times: [1.5004, 3.5] })).toBe(2);
    expect(phaseOfGrid({ bpm: 120, beat_times: beats, downbeat_times: [7] })).toBe(0);
    expect(phaseOfGrid({ bpm: 120, beat_times: beats, downbeat_times: [] })).toBe(0);
    expect(gridTimes(beats, 'bar', 2)).toEqual([1.5, 3.5]);
    expect(gridTimes(beats, 'bar', 5)).toEqual([1, 3, 5]); // beats before the phase count too
    expect(gridTimes(beats, 'beat', 3)).toEqual(beats);
    expect(gridTimes(beats, 'phrase', 0)).toEqual([0.5, 4.5]);
    expect(beatLines(beats, 'bar', 0, 2.4995).map((l) => [l.t, l.grid])).toEqual([
      [0.5, true],
      [1, false],
      [1.5, false],
      [2, false],
      [2.5, true],
    ]);
  });

  it('moves each cut onto the next grid time past cut + 0.35 s', () => {
    const clips = [
      { id: 'a', srcStart: 10, srcEnd: 12 },
      { id: 'b', srcStart: 0, srcEnd: 3 },
      { id: 'c', srcStart: 5, srcEnd: 6 },
    ];
    expect(beatMatch(clips, [0, 0.3, 2, 2.3, 4])).toEqual([
      { id: 'a', srcStart: 10, srcEnd: 12 },
      { id: 'b', srcStart: 0, srcEnd: 2 },
      // no grid time after 4.35: this clip and any later keep their lengths
      { id: 'c', srcStart: 5, srcEnd: 6 },
    ]);
    // the first clip's grid time is the first later than 0.35
    expect(beatMatch([{ srcStart: 1, srcEnd: 9 }], [0.35, 0.4])).toEqual([{ srcStart: 1, srcEnd: 1.4 }]);
    expect(beatMatch(clips, [])).toEqual(clips);
  });
});

describe('narration pieces', () => {
  it('keeps a short sentence whole over the full length', () => {
    expect(splitNarration('A quiet harbour at dawn.', 2, 4)).toEqual([{ start: 2, end: 6, text: 'A quiet harbour at dawn.' }]);
    expect(splitNarration('   ', 0, 4)).toEqual([]);
    expect(splitNarration('Hello.', 0, 0)).toEqual([]);
  });

  it('splits a long sentence at spaces into pieces of at most 84 characters, timed by length', () => {
    const words = Array.from({ length: 29 }, (_, i) => `word${String(i).padStart(2, '0')}`);
    const sentence = words.join(' ') + '.'; // 29 words of 6 characters: 203 characters
    expect([...sentence].length).toBeGreaterThanOrEqual(200);
    const cues = splitNarration(sentence, 10, 9);
    expect(cues).toHaveLength(3);
    expect(cues.every((c) => [...c.text].length <= 84)).toBe(true);
    expect(cues.map((c) => c.text).join(' ')).toBe(sentence);
    expect(cues[0].start).toBe(10);
    expect(cues[2].end).toBe(19);
    for (let i = 1; i < cues.length; i++) expect(cues[i].start).toBe(cues[i - 1].end);
    const total = cues.reduce((n, c) => n + c.text.length, 0);
    expect(cues[0].end - cues[0].start).toBeCloseTo((9 * cues[0].text.length) / total, 9);
  });

  it('cuts at sentence marks of both scripts and gives every piece at least the shortest length', () => {
    const cues = splitNarration('你好。Go! Now? tail', 0, 3);
    expect(cues.map((c) => c.text)).toEqual(['你好。', 'Go!', 'Now?', 'tail']);
    // 4 pieces over 3 s: each at least 1 s, so the last ones are squeezed to the end
    expect(cues.map((c) => [c.start, c.end])).toEqual([
      [0, 1],
      [1, 2],
      [2, 3],
      [3, 3],
    ]);
    const word = 'x'.repeat(100);
    expect(splitNarration(`${word} end.`, 0, 1).map((c) => c.text)).toEqual([word, 'end.']);
  });
});

const shot = (id: string, score: number, kind = 'clip', start = 0, end = 3) => ({ id, score, kind, start, end, path: `/v/${id}.mp4` });

describe('scene narration', () => {
  const scenes: NarratedScene[] = [
    { id: 's1', line: 'Harbour at dawn', picks: [shot('h1', 0.3), shot('h2', 0.5)], chosen: 1, narrationText: 'The harbour wakes.', narration: { audioPath: '/t/n1.wav', dur: 2.5, status: 'ready', cues: [] } },
    { id: 's2', line: 'Market', picks: [shot('m1', 0.2)], chosen: 0, narrationText: 'Stalls open.', narration: { audioPath: '/t/n2.wav', dur: 2, status: 'stale', cues: [] } },
    { id: 's3', line: 'Night', picks: [], chosen: 0, narrationText: '  ' },
    { id: 's4', line: 'Rain', picks: [], chosen: 0, narrationText: 'Rain falls.' },
  ];

  it('picks the scenes to narrate and the top score', () => {
    expect(scenesToNarrate(scenes).map((s) => s.id)).toEqual(['s2', 's4']);
    expect(sceneTopScore(scenes)).toBe(0.5);
    expect(sceneTopScore([{ id: 'x', line: '', picks: [shot('a', 0)], chosen: 0 }])).toBe(1);
  });

  it('times cues from the clip of the chosen pick with a ready narration only', () => {
    const laid = [
      { binId: 'h1', start: 0, dur: 3 },
      { binId: 'h2', start: 3, dur: 3 },
      { binId: 'm1', start: 6, dur: 3 },
    ];
    expect(narrationCues(laid, scenes)).toEqual([{ start: 3, end: 5.5, text: 'The harbour wakes.' }]);
  });
});

describe('reframe', () => {
  const clip = { path: '/v/a.mp4', srcStart: 1.23456, srcEnd: 4 };

  it('builds the request and the signature of one computation', () => {
    expect(reframeRequest(clip, '9:16', 'lock', -0.25)).toEqual({ path: '/v/a.mp4', start: 1.23456, end: 4, aspect: '9:16', mode: 'lock', offset: -0.25 });
    expect(reframeSignature(clip, '9:16', 'auto', 0.1)).toBe('/v/a.mp4|1.235|4.000|9:16|auto|0.10');
  });

  it('treats a near-full crop or no keyframes as no crop', () => {
    const keys = [{ t: 0, cx: 0.3, cy: 0.5 }];
    expect(cropOfResult({ keyframes: keys, crop_w: 0.9995, crop_h: 1 })).toBeNull();
    expect(cropOfResult({ keyframes: [], crop_w: 0.3, crop_h: 1 })).toBeNull();
    expect(cropOfResult(null)).toBeNull();
    expect(cropOfResult({ keyframes: keys, crop_w: 0.3164, crop_h: 1 })).toEqual({ keyframes: keys, cropW: 0.3164, cropH: 1 });
  });

  it('interpolates the centre between keyframes and holds it outside them', () => {
    const crop = { keyframes: [{ t: 1, cx: 0.2, cy: 0.4 }, { t: 3, cx: 0.6, cy: 0.4 }], cropW: 0.5, cropH: 1 };
    const at = (t: number) => cropCenterAt(crop, t);
    expect(at(0)).toEqual({ cx: 0.2, cy: 0.4 });
    expect(at(2).cx).toBeCloseTo(0.4, 9);
    expect(at(9)).toEqual({ cx: 0.6, cy: 0.4 });
    expect(cropCenterAt(null, 2)).toEqual({ cx: 0.5, cy: 0.5 });
  });
});

describe('erase', () => {
  it('builds a clamped box in either drag direction and the request with a rect mask', () => {
    const b = boxBetween(0.8, 0.9, 0.2, -0.4);
    expect(b.x).toBe(0.2);
    expect(b.y).toBe(0);
    expect(b.w).toBeCloseTo(0.6, 9);
    expect(b.h).toBeCloseTo(0.9, 9);
    expect(eraseRequest({ path: '/v/a.mp4', srcStart: 2, srcEnd: 5.5 }, '/o/a_clean.mp4', { x: 0.1, y: 0.2, w: 0.3, h: 0.4 })).toEqual({
      path: '/v/a.mp4',
      start: 2,
      end: 5.5,
      out: '/o/a_clean.mp4',
      mask: { kind: 'rect', x: 0.1, y: 0.2, w: 0.3, h: 0.4 },
    });
  });

  it.each([
    [{ x: 0, y: 0, w: 0.009, h: 0.5 }, false, false],
    [{ x: 0, y: 0, w: 0.01, h: 0.005 }, true, false],
    [{ x: 0, y: 0, w: 0.2, h: 0.2 }, true, true],
  ])('box %o: runnable %s, usable %s', (box, runnable, usable) => {
    expect(eraseRunnable(box)).toBe(runnable);
    expect(eraseBoxUsable(box)).toBe(usable);
  });

  it.each([
    ['harbour.mov', 'harbour_clean.mp4'],
    ['my.trip.clip.mp4', 'my.trip.clip_clean.mp4'],
    ['noext', 'noext_clean.mp4'],
    ['', 'clip_clean.mp4'],
    [null, 'clip_clean.mp4'],
  ])('proposes %s → %s', (label, name) => {
    expect(eraseOutputName(label)).toBe(name);
  });
});

describe('export names', () => {
  it.each([
    ['/out/film.mp4', '9:16', '/out/film_9x16.mp4'],
    ['/out/film', '16:9', '/out/film_16x9.mp4'],
    ['/out.d/film', '1:1', '/out.d/film_1x1.mp4'],
    ['C:\\Users\\a.b\\film', '1:1', 'C:\\Users\\a.b\\film_1x1.mp4'],
    ['/out/film.final.mov', '16:9', '/out/film.final_16x9.mov'],
  ])('%s as %s → %s', (chosen, aspect, name) => {
    expect(aspectFileName(chosen, aspect)).toBe(name);
  });

  it.each([
    ['Trip to the coast', 'Trip to the coast.mp4'],
    ['  a/b\\c\u0007 ', 'a b c.mp4'],
    ['..hidden', 'hidden.mp4'],
    ['', 'tovimar_export.mp4'],
    [undefined, 'tovimar_export.mp4'],
    [' / ', 'tovimar_export.mp4'],
  ])('proposes the project title %o as %s', (title, name) => {
    expect(exportFileName(title, 'tovimar_export.mp4')).toBe(name);
  });

  it('names timeline files by format', () => {
    expect(nleSaveOptions('fcpxml')).toEqual({ name: 'tovimar_cut.fcpxml', filter: { name: 'FCPXML', extensions: ['fcpxml'] } });
    expect(nleSaveOptions('edl')).toEqual({ name: 'tovimar_cut.edl', filter: { name: 'EDL', extensions: ['edl'] } });
  });
});

describe('export requests', () => {
  const style = { size: 64, color: '#FFFFFF', position: 'bottom' as const };
  const own = { size: 40, color: '#FFCC00', position: 'top' as const };
  const src: ExportSource = {
    clips: [{ path: '/v/h2.mp4', start: 0, end: 3, reframe: null }, { path: '/v/m1.mp4', start: 1, end: 4, reframe: null }],
    laid: [{ binId: 'h2', start: 0, dur: 3 }, { binId: 'm1', start: 3, dur: 3 }],
    scenes: [{ id: 's1', line: 'Dawn', picks: [shot('h2', 0.5)], chosen: 0, narrationText: 'Dawn.', narration: { audioPath: '/t/n1.wav', dur: 2, status: 'ready', cues: [] } }],
    audios: [
      { path: '/a/voice.wav', gain: 1, offset: 4, inPoint: 0, dur: 1.5, kind: 'voice', beat: false },
      { path: '/a/song.mp3', gain: 0.6, offset: 0, inPoint: 12, dur: 6, kind: 'music', beat: false },
      { path: '/a/drums.mp3', gain: 0.4, offset: 1, inPoint: 0, dur: 5, kind: 'music', beat: true },
    ],
    subtitles: [{ start: 2.5, end: 4, text: 'late', style: own }, { start: 0.5, end: 1, text: 'early' }],
    subStyle: style,
    aspect: '16:9',
    resolution: 1080,
    keepSourceAudio: false,
  };

  it('carries the narration, its subtitle pieces and the extras in the single film', () => {
    expect(exportRequest(src, '/o/f.mp4', true)).toEqual({
      clips: src.clips,
      out: '/o/f.mp4',
      aspect: '16:9',
      resolution: 1080,
      audio: { path: '/a/drums.mp3', gain: 0.4, inPoint: 0, offset: 1, dur: 5 },
      subtitles: [
        { start: 0, end: 2, text: 'Dawn.', style },
        { start: 0.5, end: 1, text: 'early', style },
        { start: 2.5, end: 4, text: 'late', style: own },
      ],
      subtitleStyle: style,
      burnSubtitles: true,
      keepSourceAudio: false,
      narration: [
        { path: '/t/n1.wav', start: 0, dur: 2 },
        { path: '/a/voice.wav', start: 4, dur: 1.5, gain: 1 },
        { path: '/a/song.mp3', start: 0, dur: 6, gain: 0.6 },
      ],
      duck: true,
    });
  });

  it('leaves narration out of the all-formats export and ducks only with extras', () => {
    const r = exportRequest(src, '/o/f_9x16.mp4', false);
    expect(r.narration.map((n) => n.path)).toEqual(['/a/voice.wav', '/a/song.mp3']);
    expect(r.subtitles.map((s) => s.text)).toEqual(['early', 'late']);
    const bare = exportRequest({ ...src, audios: [] }, '/o/x.mp4', false);
    expect(bare).toMatchObject({ audio: null, narration: [], duck: false });
    // without a beat track the first music track plays under the film
    expect(exportRequest({ ...src, audios: src.audios.slice(0, 2) }, '/o/x.mp4', false).audio?.path).toBe('/a/song.mp3');
  });

  it('builds the timeline-file, transcription and speech requests', () => {
    expect(nleRequest([{ path: '/v/a.mp4', srcStart: 1, srcEnd: 2, id: 'tl1' } as never], '/o/c.edl', 'edl', '9:16', 720)).toEqual({
      clips: [{ path: '/v/a.mp4', start: 1, end: 2 }],
      out: '/o/c.edl',
      format: 'edl',
      aspect: '9:16',
      resolution: 720,
      title: 'Tovimar Cut',
    });
    expect(ttsRequest('Hi', 'clone', 'de')).toEqual({ text: 'Hi', voiceId: 'clone', language: 'de' });
    expect(ttsCloneRequest('/a/me.wav')).toEqual({ refAudioPath: '/a/me.wav' });
  });

  it('maps transcript segments onto the track and drops short or blank ones', () => {
    const track = { offset: 10, inPoint: 5, dur: 6 };
    expect(
      transcriptSubtitles(
        [
          { start: 3, end: 6.123, text: ' before the in point ' },
          { start: 7, end: 7.15, text: 'too short' },
          { start: 8, end: 9, text: '   ' },
          { start: 9.5, end: 14, text: 'runs past the end' },
          { start: 12, end: 13, text: 'after the end' },
        ],
        track,
      ),
    ).toEqual([
      { start: 10, end: 11.12, text: 'before the in point' },
      { start: 14.5, end: 16, text: 'runs past the end' },
    ]);
  });
});
