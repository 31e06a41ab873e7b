// The desktop host's bridge: present on the page's global object only inside the host.

export const HOST_COMMANDS = [
  // the host's own commands
  'check_korvel',
  'start_korvel',
  // window actions
  'window_minimize',
  'window_toggle_maximize',
  'window_close',
  'window_start_dragging',
  'window_set_fullscreen',
  // window queries
  'window_is_maximized',
  'window_is_minimized',
  'window_is_fullscreen',
  'window_is_focused',
  'window_is_visible',
  'window_title',
  'window_inner_size',
  'window_outer_size',
  'window_outer_position',
  'window_scale_factor',
  // application
  'app_name',
  'app_version',
  'app_identifier',
  // notifications
  'notification_is_permission_granted',
  'notification_request_permission',
  // shell
  'shell_open',
] as const;

export type HostCommand = (typeof HOST_COMMANDS)[number];

export type HostArgs = Readonly<Record<string, unknown>>;

export interface HostBridge {
  invoke(command: string, args?: HostArgs): Promise<unknown>;
}

/** Both names are defined by the host's page script; either one is enough. */
const BRIDGE_NAMES = ['__ZEL__', '__ZEL_INTERNALS__'] as const;

export const BRIDGE_UNAVAILABLE = 'host bridge unavailable';

function bridgeObject(scope: object): unknown {
  const globals = scope as Record<string, unknown>;
  for (const name of BRIDGE_NAMES) {
    const value = globals[name];
    if (value !== undefined && value !== null) return value;
  }
  return undefined;
}

/** True when the page runs inside the desktop host. */
export function detectHost(scope: object = globalThis): boolean {
  return bridgeObject(scope) !== undefined;
}

function invokableBridge(scope: object): HostBridge | undefined {
  const bridge = bridgeObject(scope);
  if (typeof bridge !== 'object' && typeof bridge !== 'function') return undefined;
  const candidate = bridge as { invoke?: unknown };
  return typeof candidate.invoke === 'function' ? (bridge as HostBridge) : undefined;
}

/** True when the bridge's invoke operation exists (the window controls need it, not just the object). */
export function hasInvoke(scope: object = globalThis): boolean {
  return invokableBridge(scope) !== undefined;
}

/** Tested once at load, like the features that depend on it. */
export const IN_HOST = detectHost();

function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  return String(error);
}

/**
 * Runs a host command. Resolves with the host's JSON result; rejects with the host's error string.
 */
export async function invoke<T = unknown>(
  command: HostCommand,
  args?: HostArgs,
  scope: object = globalThis,
): Promise<T> {
  const bridge = invokableBridge(scope);
  if (!bridge) throw BRIDGE_UNAVAILABLE;
  try {
    return (await (args === undefined ? bridge.invoke(command) : bridge.invoke(command, args))) as T;
  } catch (error) {
    throw errorText(error);
  }
}
