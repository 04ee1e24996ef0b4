import { invokeVia } from '../lib/commands';
import { describe, expect, it } from 'vitest';
import { StateBox, initialState } from './state';
import { createActions, type ActionDeps } from './actions';

function setup() {
  const box = new StateBox(initialState('en'));
  const sent: { cmd: string; args: unknown }[] = [];
  const deps: ActionDeps = {
    desktop: true,
    invoke: invokeVia(async (cmd, args) => {
      sent.push({ cmd, args });
      if (cmd === 'tts_generate') return { audio_path: '/t/a.wav', dur: 1.25 };
      return null;
    }),
    listen: async () => () => {},
    showMessage: async () => {},
    logFrontend: () => {},
  };
  return { box, sent, actions: createActions(box, deps) };
}

describe('narration voice and scene texts', () => {
  it('follows the settings until the user picks a voice, then saves the pick', () => {
    const { box, sent, actions } = setup();
    box.set({ settings: { onboarded: true, voice_id: 'aria', model_id: 'siglip-b16' } });
    actions.followSettingsVoice('ben');
    expect(box.get().voiceId).toBe('ben');
    actions.setVoiceId('clone');
    expect(sent).toEqual([{ cmd: 'save_settings', args: { settings: { onboarded: true, voice_id: 'clone', model_id: 'siglip-b16' } } }]);
    actions.followSettingsVoice('aria');
    expect(box.get().voiceId).toBe('clone');
  });

  it('marks a narrated scene stale when its text changes, and narrates it again', async () => {
    const { box, sent, actions } = setup();
    box.set({
      scenes: [
        { id: 's1', line: 'A', picks: [], chosen: 0, narrationText: 'Old.', narration: { audioPath: '/t/o.wav', dur: 1, status: 'ready', cues: [] } },
        { id: 's2', line: 'B', picks: [], chosen: 0, narrationText: 'Other.' },
      ],
    });
    actions.setSceneNarrationText('s1', 'New text.');
    expect(box.get().scenes[0]).toMatchObject({ narrationText: 'New text.', narration: { status: 'stale' } });
    expect(box.get().scenes[1]).not.toHaveProperty('narration');
    await actions.generateNarration();
    expect(sent.map((c) => c.args)).toEqual([
      { req: { text: 'New text.', voiceId: 'aria', language: 'en' } },
      { req: { text: 'Other.', voiceId: 'aria', language: 'en' } },
    ]);
    expect(box.get().scenes.map((s) => (s as { narration: { status: string; dur: number } }).narration)).toMatchObject([
      { status: 'ready', dur: 1.25, audioPath: '/t/a.wav' },
      { status: 'ready', dur: 1.25 },
    ]);
    expect(box.get().generatingNarration).toBe(false);
  });
});
