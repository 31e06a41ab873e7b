// A page driven over WebDriver with the part of playwright's Page API our suites use, so one
// test file runs in Chromium (playwright) and in the desktop app (WebKitGTK's own WebDriver).
// Locators are chains of steps resolved inside the page on every use, as playwright's are.

import { Key, Origin, type WebDriver, type WebElement } from 'selenium-webdriver';

type Step =
  | { kind: 'css'; selector: string; hasText?: string | { source: string; flags: string } }
  | { kind: 'role'; role: string; name?: string; exact?: boolean }
  | { kind: 'label'; text: string }
  | { kind: 'text'; text: string | { source: string; flags: string }; exact?: boolean }
  | { kind: 'attr'; name: string; text: string }
  | { kind: 'filter'; hasText?: string | { source: string; flags: string } }
  | { kind: 'nth'; index: number };

interface Box {
  x: number;
  y: number;
  width: number;
  height: number;
}

// Runs in the page: the elements a chain of steps selects, in document order.
const RESOLVE = `
const steps = arguments[0];
const norm = (s) => (s || '').replace(/\\s+/g, ' ').trim();
const implicitRole = (el) => {
  const explicit = el.getAttribute('role');
  if (explicit) return explicit.split(' ')[0];
  const tag = el.tagName.toLowerCase();
  if (tag === 'button') return 'button';
  if (tag === 'a' && el.hasAttribute('href')) return 'link';
  if (tag === 'nav') return 'navigation';
  if (tag === 'dialog') return 'dialog';
  if (tag === 'main') return 'main';
  if (tag === 'section' && (el.hasAttribute('aria-label') || el.hasAttribute('aria-labelledby'))) return 'region';
  if (tag === 'textarea') return 'textbox';
  if (tag === 'select') return 'combobox';
  if (tag === 'table') return 'table';
  if (tag === 'tr') return 'row';
  if (tag === 'li') return 'listitem';
  if (tag === 'ul' || tag === 'ol') return 'list';
  if (/^h[1-6]$/.test(tag)) return 'heading';
  if (tag === 'input') {
    const type = (el.getAttribute('type') || 'text').toLowerCase();
    if (type === 'checkbox') return 'checkbox';
    if (type === 'radio') return 'radio';
    if (type === 'button' || type === 'submit') return 'button';
    return 'textbox';
  }
  return '';
};
const accessibleName = (el) => {
  const label = el.getAttribute('aria-label');
  if (label) return norm(label);
  const by = el.getAttribute('aria-labelledby');
  if (by) return norm(by.split(/\\s+/).map((id) => document.getElementById(id)?.textContent || '').join(' '));
  if (el.id) {
    const forLabel = document.querySelector('label[for="' + CSS.escape(el.id) + '"]');
    if (forLabel) return norm(forLabel.textContent);
  }
  if (el.tagName === 'INPUT' && (el.type === 'button' || el.type === 'submit')) return norm(el.value);
  return norm(el.textContent) || norm(el.getAttribute('title'));
};
const hidden = (el) => {
  for (let e = el; e; e = e.parentElement) {
    if (e.hidden || e.getAttribute('aria-hidden') === 'true') return true;
    const style = getComputedStyle(e);
    if (style.display === 'none' || style.visibility === 'hidden') return true;
  }
  return false;
};
const below = (roots, selector) => {
  const found = [];
  for (const root of roots) for (const el of root.querySelectorAll(selector)) if (!found.includes(el)) found.push(el);
  return found;
};
let set = [document];
for (const step of steps) {
  if (step.kind === 'css' || step.kind === 'filter') {
    if (step.kind === 'css') set = below(set, step.selector);
    if (typeof step.hasText === 'string') set = set.filter((el) => norm(el.textContent).toLowerCase().includes(norm(step.hasText).toLowerCase()));
    else if (step.hasText) { const re = new RegExp(step.hasText.source, step.hasText.flags); set = set.filter((el) => re.test(norm(el.textContent))); }
  } else if (step.kind === 'role') {
    set = below(set, '*').filter((el) => implicitRole(el) === step.role && !hidden(el));
    if (step.name !== undefined) {
      const want = norm(step.name).toLowerCase();
      set = set.filter((el) => (step.exact ? accessibleName(el).toLowerCase() === want : accessibleName(el).toLowerCase().includes(want)));
    }
  } else if (step.kind === 'label') {
    const want = norm(step.text).toLowerCase();
    set = below(set, '*').filter((el) => (el.getAttribute('aria-label') || '').toLowerCase().includes(want) || (el.labels && [...el.labels].some((l) => norm(l.textContent).toLowerCase().includes(want))));
  } else if (step.kind === 'text') {
    const re = typeof step.text === 'string' ? null : new RegExp(step.text.source, step.text.flags);
    const want = typeof step.text === 'string' ? norm(step.text).toLowerCase() : '';
    const matches = (el) => {
      const text = norm(el.textContent);
      return re ? re.test(text) : step.exact ? text.toLowerCase() === want : text.toLowerCase().includes(want);
    };
    // The innermost elements that match, as playwright's text selector picks.
    set = below(set, '*').filter((el) => matches(el) && ![...el.children].some(matches));
  } else if (step.kind === 'attr') {
    const want = norm(step.text).toLowerCase();
    set = below(set, '[' + step.name + ']').filter((el) => norm(el.getAttribute(step.name)).toLowerCase().includes(want));
  } else {
    const i = step.index < 0 ? set.length + step.index : step.index;
    set = set[i] ? [set[i]] : [];
  }
}
`;

const KEYS: Record<string, string> = {
  Enter: Key.ENTER,
  Escape: Key.ESCAPE,
  Backspace: Key.BACK_SPACE,
  Tab: Key.TAB,
  Delete: Key.DELETE,
  Space: ' ',
  ArrowUp: Key.ARROW_UP,
  ArrowDown: Key.ARROW_DOWN,
  ArrowLeft: Key.ARROW_LEFT,
  ArrowRight: Key.ARROW_RIGHT,
  PageUp: Key.PAGE_UP,
  PageDown: Key.PAGE_DOWN,
  Home: Key.HOME,
  End: Key.END,
  Insert: Key.INSERT,
  Control: Key.CONTROL,
  Shift: Key.SHIFT,
  Alt: Key.ALT,
  Meta: Key.META,
  F1: Key.F1,
  F2: Key.F2,
  F3: Key.F3,
  F4: Key.F4,
  F5: Key.F5,
  F6: Key.F6,
  F7: Key.F7,
  F8: Key.F8,
  F9: Key.F9,
  F10: Key.F10,
  F11: Key.F11,
  F12: Key.F12,
};

// Key codes playwright also takes, as the character they type on a US layout.
const CODES: Record<string, string> = {
  Equal: '=',
  Minus: '-',
  Comma: ',',
  Period: '.',
  Slash: '/',
  Backslash: '\\',
  Semicolon: ';',
  Quote: "'",
  Backquote: '`',
  BracketLeft: '[',
  BracketRight: ']',
};

/** A playwright key name ("Enter", "a", "Control+Space", "KeyA", "Digit1") as WebDriver key values. */
export function webdriverKeys(combo: string): string[] {
  const parts = combo === '+' ? ['+'] : combo.split(/\+(?!$)/);
  return parts.map((part) => {
    const key = KEYS[part] ?? CODES[part] ?? /^Key([A-Z])$/.exec(part)?.[1]?.toLowerCase() ?? /^Digit(\d)$/.exec(part)?.[1];
    if (key !== undefined) return key;
    if ([...part].length === 1) return part;
    throw new Error(`no WebDriver key for "${part}" in "${combo}"`);
  });
}

/** A text or pattern as it can cross into the page. */
function pattern(text: string | RegExp | undefined): string | { source: string; flags: string } | undefined {
  return text instanceof RegExp ? { source: text.source, flags: text.flags } : text;
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export class WebDriverLocator {
  constructor(
    private readonly page: WebDriverPage,
    private readonly steps: Step[],
  ) {}

  locator(selector: string, options: { hasText?: string | RegExp } = {}): WebDriverLocator {
    return new WebDriverLocator(this.page, [...this.steps, { kind: 'css', selector, hasText: pattern(options.hasText) }]);
  }
  getByRole(role: string, options: { name?: string; exact?: boolean } = {}): WebDriverLocator {
    return new WebDriverLocator(this.page, [...this.steps, { kind: 'role', role, name: options.name, exact: options.exact }]);
  }
  getByLabel(text: string): WebDriverLocator {
    return new WebDriverLocator(this.page, [...this.steps, { kind: 'label', text }]);
  }
  getByText(text: string | RegExp, options: { exact?: boolean } = {}): WebDriverLocator {
    return new WebDriverLocator(this.page, [...this.steps, { kind: 'text', text: pattern(text)!, exact: options.exact }]);
  }
  getByAltText(text: string): WebDriverLocator {
    return new WebDriverLocator(this.page, [...this.steps, { kind: 'attr', name: 'alt', text }]);
  }
  getByTitle(text: string): WebDriverLocator {
    return new WebDriverLocator(this.page, [...this.steps, { kind: 'attr', name: 'title', text }]);
  }
  filter(options: { hasText?: string | RegExp }): WebDriverLocator {
    return new WebDriverLocator(this.page, [...this.steps, { kind: 'filter', hasText: pattern(options.hasText) }]);
  }
  first(): WebDriverLocator {
    return this.nth(0);
  }
  last(): WebDriverLocator {
    return this.nth(-1);
  }
  nth(index: number): WebDriverLocator {
    return new WebDriverLocator(this.page, [...this.steps, { kind: 'nth', index }]);
  }

  /** Runs `body` in the page with `set` (the elements) and `arg` defined. */
  private run<T>(body: string, arg?: unknown): Promise<T> {
    return this.page.driver.executeScript(`${RESOLVE}\nconst arg = arguments[1];\n${body}`, this.steps, arg ?? null) as Promise<T>;
  }

  async count(): Promise<number> {
    return this.run<number>('return set.length;');
  }

  /** The one element, waiting for it the way playwright's actions do. */
  private async element(timeout = 10_000): Promise<WebElement> {
    const deadline = Date.now() + timeout;
    for (;;) {
      const found = await this.run<WebElement[]>('return set;');
      if (found.length === 1) return found[0]!;
      if (found.length > 1) throw new Error(`locator ${JSON.stringify(this.steps)} matches ${found.length} elements`);
      if (Date.now() > deadline) throw new Error(`locator ${JSON.stringify(this.steps)} matched nothing in ${timeout} ms`);
      await sleep(100);
    }
  }

  async waitFor(options: { state?: 'attached' | 'visible' | 'hidden' | 'detached'; timeout?: number } = {}): Promise<void> {
    const state = options.state ?? 'visible';
    const deadline = Date.now() + (options.timeout ?? 30_000);
    for (;;) {
      const visible = await this.run<boolean[]>('return set.map((el) => { const r = el.getBoundingClientRect(); return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== "hidden"; });');
      const ok =
        state === 'attached' ? visible.length > 0 : state === 'visible' ? visible.some(Boolean) : state === 'detached' ? visible.length === 0 : !visible.some(Boolean);
      if (ok) return;
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${JSON.stringify(this.steps)} to be ${state}`);
      await sleep(100);
    }
  }

  /** Clicks the element's centre, or `position` from its top left corner. */
  async click(options: { button?: 'left' | 'right' | 'middle'; position?: { x: number; y: number } } = {}): Promise<void> {
    const box = await this.stableBox();
    const at = options.position ?? { x: box.width / 2, y: box.height / 2 };
    await this.page.mouse.click(box.x + at.x, box.y + at.y, { button: options.button });
  }

  async dblclick(): Promise<void> {
    const box = await this.stableBox();
    await this.page.mouse.click(box.x + box.width / 2, box.y + box.height / 2, { clickCount: 2 });
  }

  /** The element's box once it has stopped moving (a sliding rail, a dialog opening), as playwright waits. */
  private async stableBox(timeout = 10_000): Promise<Box> {
    const deadline = Date.now() + timeout;
    // The element may be replaced while it settles (a list re-rendered): ask for it afresh.
    const measure = (): Promise<Box | null> =>
      this.element().then((element) => this.boundingBoxOf(element)).catch((error: Error) => {
        if (error.name === 'StaleElementReferenceError') return null;
        throw error;
      });
    const same = (a: Box, b: Box) => a.x === b.x && a.y === b.y && a.width === b.width && a.height === b.height;
    const onScreen = (b: Box) => b.width > 0 && b.height > 0 && b.x + b.width / 2 >= 0 && b.y + b.height / 2 >= 0;
    let last = await measure();
    for (;;) {
      await sleep(50);
      const now = await measure();
      if (now && last && same(now, last) && onScreen(now)) return now;
      if (Date.now() > deadline) throw new Error(`locator ${JSON.stringify(this.steps)} did not settle on screen: ${JSON.stringify(now)}`);
      last = now;
    }
  }


  private async boundingBoxOf(element: WebElement): Promise<Box> {
    return this.page.driver.executeScript(
      'arguments[0].scrollIntoView({ block: "nearest", inline: "nearest" }); const r = arguments[0].getBoundingClientRect(); return { x: r.x, y: r.y, width: r.width, height: r.height };',
      element,
    ) as Promise<Box>;
  }

  async boundingBox(): Promise<Box | null> {
    const boxes = await this.run<Box[]>('return set.map((el) => { const r = el.getBoundingClientRect(); return { x: r.x, y: r.y, width: r.width, height: r.height }; });');
    return boxes[0] ?? null;
  }

  async isVisible(): Promise<boolean> {
    return this.run<boolean>('return set.length > 0 && set[0].getBoundingClientRect().width > 0;');
  }

  async textContent(): Promise<string | null> {
    await this.element();
    return this.run<string | null>('return set[0] ? set[0].textContent : null;');
  }

  async allTextContents(): Promise<string[]> {
    return this.run<string[]>('return set.map((el) => el.textContent || "");');
  }

  async getAttribute(name: string): Promise<string | null> {
    await this.element();
    return this.run<string | null>('return set[0] ? set[0].getAttribute(arg) : null;', name);
  }

  /** Replaces the field's text the way playwright's fill does: focus, select all, insert. */
  async fill(text: string): Promise<void> {
    await this.element();
    await this.run(
      `const el = set[0];
       el.focus();
       if (typeof el.select === 'function') el.select();
       if (!document.execCommand('insertText', false, arg)) {
         el.value = arg;
         el.dispatchEvent(new Event('input', { bubbles: true }));
       }`,
      text,
    );
  }

  async evaluateAll<R, A = undefined>(fn: (elements: Element[], arg: A) => R, arg?: A): Promise<Awaited<R>> {
    return this.run<Awaited<R>>(`return (${fn.toString()})(set, arg);`, arg);
  }

  async evaluate<R, A = undefined>(fn: (element: Element, arg: A) => R, arg?: A): Promise<Awaited<R>> {
    await this.element();
    return this.run<Awaited<R>>(`return (${fn.toString()})(set[0], arg);`, arg);
  }
}

export class WebDriverPage {
  readonly keyboard: {
    press(combo: string): Promise<void>;
    type(text: string): Promise<void>;
    insertText(text: string): Promise<void>;
    down(key: string): Promise<void>;
    up(key: string): Promise<void>;
  };
  readonly mouse: {
    move(x: number, y: number, options?: { steps?: number }): Promise<void>;
    down(options?: { button?: 'left' | 'right' | 'middle' }): Promise<void>;
    up(options?: { button?: 'left' | 'right' | 'middle' }): Promise<void>;
    click(x: number, y: number, options?: { button?: 'left' | 'right' | 'middle'; clickCount?: number }): Promise<void>;
    dblclick(x: number, y: number): Promise<void>;
    wheel(dx: number, dy: number): Promise<void>;
  };
  private pointer = { x: 0, y: 0 };
  private size = { width: 0, height: 0 };
  private wheelTravel = { x: 0, y: 0 };

  constructor(readonly driver: WebDriver) {
    const button = (name?: string) => (name === 'right' ? 2 : name === 'middle' ? 1 : 0);
    this.keyboard = {
      press: async (combo) => {
        const keys = webdriverKeys(combo);
        let actions = driver.actions({ async: true });
        for (const key of keys) actions = actions.keyDown(key);
        for (const key of [...keys].reverse()) actions = actions.keyUp(key);
        await this.delivered(keys.length, 'keyup', () => actions.perform());
      },
      type: async (text) => {
        let actions = driver.actions({ async: true });
        for (const ch of text) actions = actions.keyDown(ch).keyUp(ch);
        await this.delivered([...text].length, 'keyup', () => actions.perform());
      },
      // Text that comes with no key press (an input method's commit), as playwright's
      // insertText gives it: an input event on the focused field, no key events.
      insertText: async (text) => {
        await driver.executeScript('document.execCommand("insertText", false, arguments[0]);', text);
      },
      down: async (key) => this.delivered(1, 'keydown', () => driver.actions({ async: true }).keyDown(webdriverKeys(key)[0]!).perform()),
      up: async (key) => this.delivered(1, 'keyup', () => driver.actions({ async: true }).keyUp(webdriverKeys(key)[0]!).perform()),
    };
    this.mouse = {
      move: async (x, y, options = {}) => {
        // WebDriver refuses points outside the page; playwright sends them. A drag past the
        // edge stops at the edge here.
        x = Math.min(Math.max(0, x), this.size.width - 1);
        y = Math.min(Math.max(0, y), this.size.height - 1);
        const steps = Math.max(1, options.steps ?? 1);
        let actions = driver.actions({ async: true });
        const from = this.pointer;
        for (let i = 1; i <= steps; i++) {
          actions = actions.move({ x: Math.round(from.x + ((x - from.x) * i) / steps), y: Math.round(from.y + ((y - from.y) * i) / steps), origin: Origin.VIEWPORT });
        }
        await actions.perform();
        this.pointer = { x, y };
      },
      down: async (options = {}) => driver.actions({ async: true }).press(button(options.button)).perform(),
      up: async (options = {}) => driver.actions({ async: true }).release(button(options.button)).perform(),
      click: async (x, y, options = {}) => {
        let actions = driver.actions({ async: true }).move({ x: Math.round(x), y: Math.round(y), origin: Origin.VIEWPORT });
        for (let i = 0; i < (options.clickCount ?? 1); i++) actions = actions.press(button(options.button)).release(button(options.button));
        await actions.perform();
        this.pointer = { x, y };
      },
      dblclick: async (x, y) => this.mouse.click(x, y, { clickCount: 2 }),
      wheel: async (dx, dy) => {
        // The wheel source is newer than the typings.
        const actions = driver.actions({ async: true }) as unknown as { scroll(x: number, y: number, dx: number, dy: number): { perform(): Promise<void> } };
        // WebKitWebDriver keeps the wheel's travel between actions and sends the difference.
        this.wheelTravel = { x: this.wheelTravel.x + Math.round(dx), y: this.wheelTravel.y + Math.round(dy) };
        await actions.scroll(Math.round(this.pointer.x), Math.round(this.pointer.y), this.wheelTravel.x, this.wheelTravel.y).perform();
      },
    };
  }

  /**
   * Performs input and returns once the page has handled it, as playwright's calls do: the
   * driver answers when the events are queued, and a script may otherwise run before them.
   */
  private async delivered(count: number, kind: 'keydown' | 'keyup', perform: () => Promise<void>): Promise<void> {
    const counted = `__webdriver_${kind}`;
    const before = (await this.driver.executeScript(
      `if (window[arguments[0]] === undefined) { window[arguments[0]] = 0; addEventListener(arguments[1], () => window[arguments[0]]++, true); }
       return window[arguments[0]];`,
      counted,
      kind,
    )) as number;
    await perform();
    // A reload in between loses the counter, and a key the page stops in its own capturing
    // listener never reaches ours: those are given a moment, not a timeout.
    const deadline = Date.now() + 250;
    while (((await this.driver.executeScript('return window[arguments[0]] ?? 0;', counted)) as number) < before + count) {
      if (Date.now() > deadline) return;
      await sleep(5);
    }
  }

  locator(selector: string, options: { hasText?: string | RegExp } = {}): WebDriverLocator {
    return new WebDriverLocator(this, [{ kind: 'css', selector, hasText: pattern(options.hasText) }]);
  }
  getByRole(role: string, options: { name?: string; exact?: boolean } = {}): WebDriverLocator {
    return new WebDriverLocator(this, [{ kind: 'role', role, name: options.name, exact: options.exact }]);
  }
  getByLabel(text: string): WebDriverLocator {
    return new WebDriverLocator(this, [{ kind: 'label', text }]);
  }
  getByText(text: string | RegExp, options: { exact?: boolean } = {}): WebDriverLocator {
    return new WebDriverLocator(this, [{ kind: 'text', text: pattern(text)!, exact: options.exact }]);
  }

  getByAltText(text: string): WebDriverLocator {
    return new WebDriverLocator(this, [{ kind: 'attr', name: 'alt', text }]);
  }
  getByTitle(text: string): WebDriverLocator {
    return new WebDriverLocator(this, [{ kind: 'attr', name: 'title', text }]);
  }

  /** Runs fn(arg) in the page; a promise it returns is awaited there. */
  async evaluate<R, A = undefined>(fn: ((arg: A) => R) | string, arg?: A): Promise<Awaited<R>> {
    const call = typeof fn === 'string' ? `(() => (${fn}))()` : `(${fn.toString()})(arguments[0])`;
    const answer = (await this.driver.executeAsyncScript(
      `const done = arguments[arguments.length - 1];
       try { Promise.resolve(${call}).then((value) => done({ value: value === undefined ? null : value }), (error) => done({ error: String(error && error.stack || error) })); }
       catch (error) { done({ error: String(error && error.stack || error) }); }`,
      arg ?? null,
    )) as { value?: Awaited<R>; error?: string };
    if (answer.error !== undefined) throw new Error(`page: ${answer.error}`);
    return answer.value as Awaited<R>;
  }

  async waitForFunction<A>(fn: (arg: A) => unknown, arg?: A, options: { timeout?: number } = {}): Promise<void> {
    const deadline = Date.now() + (options.timeout ?? 30_000);
    while (!(await this.evaluate(fn, arg))) {
      if (Date.now() > deadline) throw new Error(`timed out waiting for ${fn.toString().slice(0, 120)}`);
      await sleep(100);
    }
  }

  waitForTimeout(ms: number): Promise<void> {
    return sleep(ms);
  }

  async goto(url: string, _options?: unknown): Promise<null> {
    await this.driver.get(url);
    return null;
  }

  async reload(_options?: unknown): Promise<null> {
    await this.driver.navigate().refresh();
    return null;
  }

  url(): Promise<string> {
    return this.driver.getCurrentUrl();
  }

  /** The page's size as last read (as playwright's, synchronous). */
  viewportSize(): { width: number; height: number } {
    return { ...this.size };
  }

  async readViewportSize(): Promise<void> {
    this.size = await this.evaluate(() => ({ width: innerWidth, height: innerHeight }));
  }

  /** Resizes the window so that the page gets about this size. */
  async setViewportSize(size: { width: number; height: number }): Promise<void> {
    const outer = await this.driver.manage().window().getRect();
    await this.readViewportSize();
    await this.driver.manage().window().setRect({ width: outer.width + size.width - this.size.width, height: outer.height + size.height - this.size.height });
    await sleep(200);
    await this.readViewportSize();
  }

  /** A PNG of the viewport as the engine draws it; with a clip, of that region only. */
  async screenshot(options: { clip?: Box; path?: string } = {}): Promise<Buffer> {
    let png = Buffer.from(await this.driver.takeScreenshot(), 'base64');
    if (options.clip) {
      const clip = options.clip;
      const b64 = await this.evaluate(
        async ([source, c]) => {
          const bitmap = await createImageBitmap(await (await fetch(`data:image/png;base64,${source}`)).blob());
          const canvas = document.createElement('canvas');
          canvas.width = c.width;
          canvas.height = c.height;
          canvas.getContext('2d')!.drawImage(bitmap, c.x, c.y, c.width, c.height, 0, 0, c.width, c.height);
          return canvas.toDataURL('image/png').split(',')[1]!;
        },
        [png.toString('base64'), clip] as const,
      );
      png = Buffer.from(b64, 'base64');
    }
    if (options.path) (await import('node:fs')).writeFileSync(options.path, png);
    return png;
  }

  async close(): Promise<void> {
    await this.driver.quit();
  }
}
