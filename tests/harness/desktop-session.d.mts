import type { WebDriver } from 'selenium-webdriver';

export declare const WEBDRIVER_EXE: string;
export declare const APP_ORIGIN: string;

export interface XServer {
  readonly name: string;
  stop(): Promise<void>;
}
export declare function startXServer(screen?: string): Promise<XServer>;

export interface DesktopSession {
  readonly driver: WebDriver;
  output(): string;
  stop(): Promise<void>;
}
export declare function startDesktopSession(options: { exe: string; display: string; env?: Record<string, string> }): Promise<DesktopSession>;
export declare function killProcessesOfHome(home: string): void;
export declare function sleep(ms: number): Promise<void>;
export declare function waitFor<T>(what: string, probe: () => Promise<T | undefined> | T | undefined, timeoutMs?: number): Promise<T>;
