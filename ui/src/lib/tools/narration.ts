// Scene narration: which scenes need a voice, where narration sits on the
// timeline and how its text is divided into timed subtitle pieces.

export type NarrationStatus = 'none' | 'generating' | 'ready' | 'stale';

export interface Narration {
  audioPath: string;
  dur: number;
  status: NarrationStatus;
  cues: unknown[];
}

export interface NarratedScene {
  id: string;
  line: string;
  picks: { id: string; kind?: string; score?: number; start?: number; end?: number }[];
  chosen: number;
  narrationText?: string;
  narration?: Narration;
}

/** A clip as laid on the timeline: its bin entry, where it starts and how long it lasts. */
export interface LaidClip {
  binId: string;
  start: number;
  dur: number;
}

export interface TimedText {
  start: number;
  end: number;
  text: string;
}

export const MAX_PIECE_CHARS = 84;
const SENTENCE_END = new Set(['.', '!', '?', '。', '！', '？']);

const charCount = (s: string) => [...s].length;

function sentences(text: string): string[] {
  const out: string[] = [];
  let run = '';
  for (const ch of text) {
    run += ch;
    if (SENTENCE_END.has(ch)) {
      out.push(run);
      run = '';
    }
  }
  out.push(run);
  return out.map((s) => s.trim()).filter((s) => s !== '');
}

function pieces(sentence: string): string[] {
  if (charCount(sentence) <= MAX_PIECE_CHARS) return [sentence];
  const out: string[] = [];
  let cur = '';
  for (const word of sentence.split(/\s+/).filter(Boolean)) {
    if (cur === '') cur = word;
    else if (charCount(cur) + 1 + charCount(word) <= MAX_PIECE_CHARS) cur += ' ' + word;
    else {
      out.push(cur);
      cur = word;
    }
  }
  if (cur !== '') out.push(cur);
  return out;
}

/** Divides a narration text into pieces timed by their lengths over `length` seconds from `start`. */
export function splitNarration(text: string, start: number, length: number): TimedText[] {
  if (text.trim() === '' || !(length > 0)) return [];
  const parts = sentences(text).flatMap(pieces);
  if (parts.length === 0) return [];
  const weights = parts.map((p) => Math.max(1, charCount(p)));
  const total = weights.reduce((a, b) => a + b, 0);
  const shortest = Math.min(1, length);
  const finish = start + length;
  const out: TimedText[] = [];
  let at = start;
  parts.forEach((p, i) => {
    let end = i === parts.length - 1 ? finish : Math.min(at + Math.max((length * weights[i]) / total, shortest), finish);
    if (!(end > at)) end = Math.min(at + shortest, finish);
    out.push({ start: at, end, text: p });
    at = end;
  });
  return out;
}

/** The scene whose chosen pick is this bin entry and whose narration is ready. */
function readySceneOf(scenes: NarratedScene[], binId: string): NarratedScene | undefined {
  return scenes.find((s) => s.narration?.status === 'ready' && s.picks[s.chosen]?.id === binId);
}

const spokenText = (s: NarratedScene) => (s.narrationText && s.narrationText.trim() !== '' ? s.narrationText : s.line);

/** Each laid clip carrying a ready scene narration, with the narration's file and text. */
export function narratedClips(clips: LaidClip[], scenes: NarratedScene[]) {
  const out: { clip: LaidClip; scene: NarratedScene; narration: Narration; text: string }[] = [];
  for (const clip of clips) {
    const scene = readySceneOf(scenes, clip.binId);
    if (scene?.narration) out.push({ clip, scene, narration: scene.narration, text: spokenText(scene) });
  }
  return out;
}

export function narrationBlocks(clips: LaidClip[], scenes: NarratedScene[]): TimedText[] {
  return narratedClips(clips, scenes).map(({ clip, narration, text }) => ({
    start: clip.start,
    end: clip.start + narration.dur,
    text,
  }));
}

export function narrationCues(clips: LaidClip[], scenes: NarratedScene[]): TimedText[] {
  return narratedClips(clips, scenes).flatMap(({ clip, narration, text }) => splitNarration(text, clip.start, narration.dur));
}

/** The best score of every pick of every scene; 1 when that is 0. */
export function sceneTopScore(scenes: NarratedScene[]): number {
  const best = Math.max(0, ...scenes.flatMap((s) => s.picks.map((p) => p.score ?? 0)));
  return best === 0 ? 1 : best;
}

/** Scenes that need a (new) narration: a text, and no narration or one that is missing or outdated. */
export function scenesToNarrate(scenes: NarratedScene[]): NarratedScene[] {
  return scenes.filter(
    (s) =>
      (s.narrationText ?? '').trim() !== '' &&
      (!s.narration || s.narration.status === 'none' || s.narration.status === 'stale'),
  );
}

/** How far a ready narration runs past its pick, when that is more than 0.05 s. */
export function narrationOverrun(scene: NarratedScene): number | null {
  const pick = scene.picks[scene.chosen];
  if (!pick || pick.kind !== 'clip' || scene.narration?.status !== 'ready' || pick.start === undefined || pick.end === undefined) return null;
  const excess = scene.narration.dur - (pick.end - pick.start);
  return excess > 0.05 ? excess : null;
}
