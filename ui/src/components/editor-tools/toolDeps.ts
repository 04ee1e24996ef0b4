import { useMemo } from 'react';
import { useStore, useT } from '../../store/Store';
import { chooseSavePath } from '../../lib/bridge';
import type { ToolDeps } from '../../lib/tools/operations';

/** The outside world of the editor tools: the store's command client and the save dialog. */
export function useToolDeps(): ToolDeps {
  const deps = useStore((s) => s.deps);
  const t = useT();
  return useMemo(
    () => ({ desktop: deps.desktop, invoke: deps.invoke, showMessage: deps.showMessage, chooseSavePath, t }),
    [deps, t],
  );
}
