// Console tools for the cell renderer, on the page's global object: statistics, backend and
// hiding choices, context loss, and probes for compositing stalls (animations, layers, DOM
// churn, frame pacing, the latch probe overlay).

import {
  BACKEND_KEY, HIDE_MODE_KEY, LATCH_KEY, applyHideMode, captureJank, liveRenderers, readBackendPreference, readHideMode, readLatchFlags,
  type BackendPreference, type HideMode, type LatchFlags,
} from './renderer';
import { sharedPalette } from './palette';
import { platformGpu } from './webgpuBackend';

function storage(): Storage | null {
  try {
    return typeof localStorage === 'undefined' ? null : localStorage;
  } catch {
    return null;
  }
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/** Animation-frame pacing over a period: frame count and the longest gap between frames. */
export function sampleFrames(periodMs = 1000): Promise<{ frames: number; longestMs: number; fps: number }> {
  return new Promise((resolve) => {
    let frames = 0;
    let longest = 0;
    let last = performance.now();
    const start = last;
    const tick = (now: number): void => {
      frames++;
      longest = Math.max(longest, now - last);
      last = now;
      if (now - start < periodMs) requestAnimationFrame(tick);
      else resolve({ frames, longestMs: Math.round(longest * 10) / 10, fps: Math.round((frames * 1000) / (now - start)) });
    };
    requestAnimationFrame(tick);
  });
}

/** Which backends this platform could start (creates throw-away contexts for the check). */
export function availableBackends(): { webgpu: boolean; gl2: boolean; canvas2d: boolean; preference: BackendPreference } {
  const probe = (kind: 'webgl2' | '2d'): boolean => {
    try {
      const canvas = document.createElement('canvas');
      const ctx = canvas.getContext(kind);
      if (ctx && 'getExtension' in ctx) (ctx as WebGL2RenderingContext).getExtension('WEBGL_lose_context')?.loseContext();
      return ctx !== null;
    } catch {
      return false;
    }
  };
  return { webgpu: platformGpu() !== null, gl2: probe('webgl2'), canvas2d: probe('2d'), preference: readBackendPreference() };
}

/** Elements that likely get their own compositing layer. */
export function layerCandidates(): Array<{ element: string; reason: string }> {
  const out: Array<{ element: string; reason: string }> = [];
  for (const el of document.querySelectorAll<HTMLElement>('body *')) {
    const style = getComputedStyle(el);
    const reasons: string[] = [];
    if (style.willChange !== 'auto') reasons.push(`will-change:${style.willChange}`);
    if (style.transform !== 'none') reasons.push('transform');
    if (style.position === 'fixed') reasons.push('fixed');
    if (el instanceof HTMLCanvasElement) reasons.push('canvas');
    if (style.backdropFilter && style.backdropFilter !== 'none') reasons.push('backdrop-filter');
    if (reasons.length) out.push({ element: describe(el), reason: reasons.join(' ') });
  }
  return out;
}

function describe(el: Element): string {
  const id = el.id ? `#${el.id}` : '';
  const cls = typeof el.className === 'string' && el.className.trim() ? `.${el.className.trim().split(/\s+/).join('.')}` : '';
  return `${el.tagName.toLowerCase()}${id}${cls}`;
}

let probe: { stop(): void } | null = null;

/** Toggles the overlay that shows whether DOM drawing, WebGL drawing and key input keep running. */
export function toggleLatchProbe(): boolean {
  if (probe) {
    probe.stop();
    probe = null;
    console.log('[gpuDiag] latch probe removed');
    return false;
  }
  const flags = readLatchFlags();
  const overlay = document.createElement('div');
  overlay.id = 'korvel-latch-probe';
  Object.assign(overlay.style, {
    position: 'fixed', top: '8px', right: '8px', zIndex: '2147483647', background: 'rgba(0, 0, 0, 0.75)', color: '#fff',
    font: '12px monospace', padding: '6px', pointerEvents: 'none', display: 'flex', flexDirection: 'column', gap: '4px',
  });
  const track = (): { box: HTMLDivElement; block: HTMLDivElement } => {
    const box = document.createElement('div');
    Object.assign(box.style, { position: 'relative', width: '300px', height: '16px', background: '#222', overflow: 'hidden' });
    const block = document.createElement('div');
    Object.assign(block.style, { position: 'absolute', left: '0', top: '0', width: '12px', height: '16px' });
    box.appendChild(block);
    return { box, block };
  };
  const label = (text: string): HTMLDivElement => Object.assign(document.createElement('div'), { textContent: text });
  const dom = track();
  const canvas = Object.assign(document.createElement('canvas'), { width: 300, height: 16 });
  canvas.style.width = '300px';
  canvas.style.height = '16px';
  const gl = canvas.getContext('webgl2', { preserveDrawingBuffer: flags.preserve });
  const keysRow = document.createElement('div');
  Object.assign(keysRow.style, { display: 'flex', alignItems: 'center', gap: '6px' });
  const square = document.createElement('div');
  Object.assign(square.style, { width: '24px', height: '24px', background: 'yellow' });
  const keysText = label('keys: 0');
  keysRow.append(square, keysText);
  overlay.append(label('dom bar'), dom.box, label(gl ? 'webgl bar (renderer context attrs)' : 'webgl bar (context unavailable)'), canvas, keysRow);
  document.body.appendChild(overlay);

  let keys = 0;
  const onKey = (): void => {
    keys++;
    square.style.background = keys % 2 ? 'magenta' : 'yellow';
    keysText.textContent = `keys: ${keys}`;
  };
  addEventListener('keydown', onKey, true);
  let handle = 0;
  const draw = (now: number): void => {
    const phase = Math.floor(now / 250);
    const x = Math.round(((now % 250) / 250) * (300 - 12));
    const cyan = phase % 2 === 0;
    dom.block.style.transform = `translateX(${x}px)`;
    dom.block.style.background = cyan ? 'cyan' : 'magenta';
    if (gl) {
      gl.disable(gl.SCISSOR_TEST);
      gl.clearColor(0.13, 0.13, 0.13, 1);
      gl.clear(gl.COLOR_BUFFER_BIT);
      gl.enable(gl.SCISSOR_TEST);
      gl.scissor(x, 0, 12, 16);
      gl.clearColor(cyan ? 0 : 1, cyan ? 1 : 0, 1, 1);
      gl.clear(gl.COLOR_BUFFER_BIT);
      if (flags.finish) gl.finish();
    }
    handle = requestAnimationFrame(draw);
  };
  handle = requestAnimationFrame(draw);
  probe = {
    stop() {
      cancelAnimationFrame(handle);
      removeEventListener('keydown', onKey, true);
      overlay.remove();
    },
  };
  console.log('[gpuDiag] latch probe running — korvelLatchProbe() again to remove');
  return true;
}

/** The developer functions on the page's global object. */
export function installRenderConsole(target: Record<string, unknown>): void {
  const renderers = liveRenderers;
  const lose = (): number => {
    const list = renderers();
    list.forEach((r) => r.backend.loseContext());
    return list.length;
  };
  const restore = (): number => {
    const list = renderers();
    list.forEach((r) => r.backend.restoreContext());
    return list.length;
  };
  Object.assign(target, {
    korvelRenderStats: () => renderers().map((r) => r.stats()),
    korvelRenderDump: () => renderers().map((r) => r.dump()),
    korvelRenderTick: (ms = 5000) =>
      new Promise<number>((resolve) => {
        const before = renderers().reduce((n, r) => n + r.stats().frames, 0);
        setTimeout(() => resolve(renderers().reduce((n, r) => n + r.stats().frames, 0) - before), ms);
      }),
    korvelDebugPaint: (mode = 0) => {
      const value = mode === 1 || mode === 2 ? mode : 0;
      for (const r of renderers()) r.setDebugPaint(value);
      return value;
    },
    korvelLiftGpuSurface: () => document.body.classList.toggle('korvel-gpu-surface-lifted'),
    korvelJankCapture: async (periodMs = 1500) => {
      const events = await captureJank(periodMs);
      console.table(events);
      return events;
    },
    korvelBackend: (value?: BackendPreference) => {
      if (value === undefined) return readBackendPreference();
      if (!['auto', 'gl2', 'webgpu', 'canvas'].includes(value)) return readBackendPreference();
      storage()?.setItem(BACKEND_KEY, value);
      console.log(`[korvel-render] backend preference ${value} (Reload to apply)`);
      return value;
    },
    korvelBackends: () => availableBackends(),
    korvelLatch: (flags?: Partial<LatchFlags>) => {
      if (flags === undefined || flags === null || typeof flags !== 'object') return readLatchFlags();
      const next = { ...readLatchFlags() };
      for (const key of ['preserve', 'finish', 'echo'] as const) if (typeof flags[key] === 'boolean') next[key] = flags[key];
      storage()?.setItem(LATCH_KEY, JSON.stringify(next));
      console.log('[korvel-render] latch flags stored (Reload to apply)');
      return next;
    },
    korvelLatchProbe: () => toggleLatchProbe(),
    korvelHideMode: (mode?: HideMode) => {
      if (mode === undefined) return readHideMode();
      if (mode !== 'cv' && mode !== 'visibility' && mode !== 'display') return readHideMode();
      storage()?.setItem(HIDE_MODE_KEY, mode);
      applyHideMode(mode);
      return mode;
    },
    korvelPalette: () => ({ ...sharedPalette.stats(), version: sharedPalette.version }),
    korvelAtlas: () => renderers().map((r) => ({ metrics: r.atlas.getCellMetrics(), stats: r.atlas.getStats() })),
    korvelGpuDiag: () =>
      renderers().map((r) => ({ ...r.getBackendDebug(), stats: r.stats(), viewports: r.listViewports(), hideMode: readHideMode(), preference: readBackendPreference() })),
    korvelRecoveryLog: () => renderers().map((r) => r.recoveryLog()),
    korvelLoseContext: lose,
    korvelRestoreContext: restore,
    __korvelLoseContext: lose,
    __korvelRestoreContext: restore,
    korvelAnims: () => (typeof document.getAnimations === 'function' ? document.getAnimations() : []).map((a) => ({
      name: (a as CSSAnimation).animationName ?? a.id ?? '',
      state: a.playState,
      target: a.effect && 'target' in a.effect && a.effect.target instanceof Element ? describe(a.effect.target) : '',
    })),
    korvelKillAnims: () => {
      const list = typeof document.getAnimations === 'function' ? document.getAnimations() : [];
      for (const a of list) a.cancel();
      return list.length;
    },
    korvelLayers: () => {
      const layers = layerCandidates();
      console.table(layers);
      return layers;
    },
    korvelChurn: async (periodMs = 1500) => {
      let mutations = 0;
      const observer = new MutationObserver((records) => void (mutations += records.length));
      observer.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
      await sleep(periodMs);
      observer.disconnect();
      return { mutations, periodMs };
    },
    korvelFrames: (periodMs = 1000) => sampleFrames(periodMs),
    korvelDraws: async (periodMs = 1000) => {
      const before = renderers().map((r) => r.stats());
      await sleep(periodMs);
      return renderers().map((r, i) => {
        const now = r.stats();
        return { frames: now.frames - (before[i]?.frames ?? 0), uploadBytes: now.totalUploadBytes - (before[i]?.totalUploadBytes ?? 0), lastFrameMs: now.lastFrameMs };
      });
    },
    korvelRaf: () => renderers().map((r) => r.stats().raf),
  });
}
