import { useT } from '../../store/Store';
import type { Settings } from '../../lib/types';
import { Section } from './parts';

/** The chat fields kept with the settings. */
export interface ChatFields {
  chat_mode: string;
  chat_base_url: string;
  chat_api_key: string;
  chat_model: string;
}

/** The chat fields of the settings, empty when absent. */
export function chatOf(s: Settings | null): ChatFields {
  const v = (k: string) => (typeof s?.[k] === 'string' ? (s[k] as string) : '');
  return { chat_mode: v('chat_mode'), chat_base_url: v('chat_base_url'), chat_api_key: v('chat_api_key'), chat_model: v('chat_model') };
}

const field = 'w-full rounded-md border border-border bg-field px-2 py-1.5 text-[12.5px] text-text outline-none focus:border-accent';

/** The model that expands search phrases: off, or a chat service with its address, model and key. */
export function ChatSection({ chat, setChat }: { chat: ChatFields; setChat: (chat: ChatFields) => void }) {
  const t = useT();
  return (
    <Section title={t('settings.searchModel')}>
      <p className="mb-2 text-[12px] text-muted">{t('settings.searchModelHint')}</p>
      <label className="flex items-center gap-3 text-[12px]">
        <span className="w-32 text-faint">{t('settings.chatMode')}</span>
        <select
          value={chat.chat_mode}
          onChange={(e) => setChat({ ...chat, chat_mode: e.target.value })}
          className="rounded-md border border-border bg-field px-2 py-1 text-text"
          data-testid="chat-mode"
        >
          <option value="">{t('settings.chatOff')}</option>
          <option value="openai">{t('settings.chatOpenai')}</option>
        </select>
      </label>
      {chat.chat_mode === 'openai' && (
        <div className="mt-2 flex flex-col gap-2">
          <input className={field} placeholder="https://api.openai.com/v1" value={chat.chat_base_url} onChange={(e) => setChat({ ...chat, chat_base_url: e.target.value })} aria-label="chat_base_url" />
          <input className={field} placeholder="gpt-4o-mini" value={chat.chat_model} onChange={(e) => setChat({ ...chat, chat_model: e.target.value })} aria-label="chat_model" />
          <input
            className={field}
            type="password"
            autoComplete="off"
            placeholder={t('settings.chatApiKey')}
            value={chat.chat_api_key}
            onChange={(e) => setChat({ ...chat, chat_api_key: e.target.value })}
            aria-label="chat_api_key"
          />
        </div>
      )}
    </Section>
  );
}
