import type { ExportHost } from '../src/lib/tools/operations';

/** A small saved project: two clips in 9:16, a beat track, a voice track, a subtitle and one narrated scene. */
export const TOOLS_PROJECT: ExportHost = {
  clips: [
    { id: 'tl1', binId: 'h1', label: 'sunset_pier.mp4', thumb: '/thumbs/1.jpg', path: '/media/trip/beach/sunset_pier.mp4', kind: 'clip', srcStart: 1.5, srcEnd: 4, narrationDriven: false },
    { id: 'tl2', binId: 'h2', label: 'neon_rain.mp4', thumb: '/thumbs/2.jpg', path: '/media/trip/city/neon_rain.mp4', kind: 'clip', srcStart: 10, srcEnd: 12.5, narrationDriven: false },
  ],
  scenes: [
    {
      id: 'sc1_0',
      line: 'Rain in the city',
      picks: [{ id: 'h2', score: 0.31 }],
      chosen: 0,
      narrationText: 'The city glows in the rain.',
      narration: { audioPath: '/home/u/.cache/tovimar/tts/sc1.wav', dur: 2.2, status: 'ready', cues: [] },
    },
  ],
  audios: [
    { id: 'au1', path: '/music/drive.mp3', gain: 0.8, offset: 0, inPoint: 4, dur: 5, kind: 'music', beat: true, label: 'drive.mp3' },
    { id: 'au2', path: '/voice/intro.wav', gain: 1.2, offset: 0.5, inPoint: 0, dur: 1.5, kind: 'voice', beat: false, label: 'voice' },
  ],
  subtitles: [{ id: 'tx1', start: 0.2, end: 1.8, text: 'Golden hour', style: { size: 48, color: '#FFD60A', position: 'top' } }],
  subStyle: { size: 64, color: '#FFFFFF', position: 'bottom' },
  aspect: '9:16',
  resolution: 1080,
  keepSourceAudio: false,
  reframe: {},
};
