import type { StateBox } from './state';
import type { ActionDeps, Actions } from './actions';
import type { MediaItem } from '../lib/types';
import { detectLanguage } from '../lib/language';

/**
 * The start-up sequence run once when the window's root appears. A failure ends
 * the sequence with a console line; the interface stays usable with what it has.
 */
export async function startUp(box: StateBox, actions: Actions, deps: ActionDeps, browserLanguage?: string) {
  const { set } = box;
  try {
    const settings = await deps.invoke('get_settings');
    const patch: Parameters<typeof set>[0] = { settings };
    patch.lang = settings?.language ? settings.language : detectLanguage(browserLanguage);
    if (settings?.voice_id) patch.voiceId = settings.voice_id;
    if (settings && settings.onboarded === false) patch.showSettings = true;
    set(patch);

    const session = await deps.invoke('load_session');
    const sessionItems: MediaItem[] = session?.items ?? [];
    if (session) set({ items: sessionItems });

    let sources = session?.sources ?? [];
    if (sources.length === 0) {
      try {
        sources = (await deps.invoke('list_sources')) ?? [];
      } catch {
        sources = [];
      }
    }
    set({ sources });
    void actions.refreshLibraryStatus(sources, sessionItems);

    const indexed = await deps.invoke('load_library');
    set({ indexed });
    if (indexed) {
      void actions.refreshClassification();
      void actions.refreshCovers();
    }

    await actions.resumeImports();
  } catch (e) {
    console.error('start-up failed', e);
  }
}
