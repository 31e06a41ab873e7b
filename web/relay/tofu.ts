// The TOFU question: a zel that answers with another key than the one pinned for it is
// asked about, one question at a time; a question lapses when its socket goes away.

import { get, writable } from 'svelte/store';

export interface TofuWarning {
  zelId: string;
  oldKey: string;
  newKey: string;
  resolve: (accept: boolean) => void;
}
export const tofuWarning = writable<TofuWarning | null>(null);

interface TofuQuestion {
  zelId: string;
  oldKey: string;
  newKey: string;
  /** null: the question lapsed (the socket went away first). */
  answer: (accept: boolean | null) => void;
}
const tofuQueue: TofuQuestion[] = [];

function showNextTofu(): void {
  const q = tofuQueue[0];
  tofuWarning.set(q ? { zelId: q.zelId, oldKey: q.oldKey, newKey: q.newKey, resolve: (accept) => finishTofu(q, accept) } : null);
}

function finishTofu(q: TofuQuestion, accept: boolean | null): void {
  const at = tofuQueue.indexOf(q);
  if (at < 0) return;
  tofuQueue.splice(at, 1);
  if (at === 0) showNextTofu();
  q.answer(accept);
}

export function askTofu(zelId: string, oldKey: string, newKey: string): Promise<boolean | null> {
  return new Promise((answer) => {
    tofuQueue.push({ zelId, oldKey, newKey, answer });
    if (tofuQueue.length === 1) showNextTofu();
  });
}

export function lapseTofu(zelId: string): void {
  for (const q of tofuQueue.filter((x) => x.zelId === zelId)) finishTofu(q, null);
}

/** The user's answer to the shown TOFU warning. */
export function answerTofu(accept: boolean): void {
  get(tofuWarning)?.resolve(accept);
}
