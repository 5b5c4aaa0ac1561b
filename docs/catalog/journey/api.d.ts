// The journey API in TypeScript, for editors: the globals a journey script
// sees (`app`, `print`, `console.log`). The reference is docs/app-api.md;
// this file only declares what it describes. The product serves the same
// file as /catalog/journey/api.d.ts, the path the script check's messages
// name.
//
// To have an editor check a script, keep it in a .js file next to a
// jsconfig.json such as
//
//   { "compilerOptions": { "checkJs": true, "lib": ["es2022"], "noEmit": true },
//     "files": ["api.d.ts", "journey.js"] }
//
// (without the "dom" library, whose `print` and `console` are another
// program's), then paste it into the document's `script`.
//
// Every member is synchronous: it returns when the agent has done the work,
// or throws an Error ("member: reason") after which the run has failed and
// every further call throws "the run has ended".

/** A CSS selector (non-empty). Pages only. */
type CssSelector = string;

/** By accessible role and name (equal, else contained, case ignored). Pages and apps. */
interface RoleNameSelector {
  role?: string | null;
  name?: string | null;
}

/** By visible text (equal, else contained, case ignored). Pages and apps. */
interface TextSelector {
  text: string;
}

/** Pages only. */
interface CssObjectSelector {
  css: string;
}

/** Pages only. */
interface XPathSelector {
  xpath: string;
}

/** A CSS selector that also looks inside shadow roots. Pages only. */
interface PierceSelector {
  pierce: string;
}

/**
 * A desktop element (apps only): any of these fields, with role, name and
 * text. `ocr` finds text on the screen and takes only `window` besides.
 */
interface DesktopSelector {
  role?: string | null;
  name?: string | null;
  text?: string | null;
  /** The element's accessible id (AT-SPI AccessibleId); GTK widgets have none unless the app sets one. */
  automationId?: string | null;
  /** Matches nothing here: the accessibility bus carries no class names. */
  className?: string | null;
  window?: string | null;
  ocr?: string | null;
}

/**
 * What `find` and `waitFor` answer; passed back, it selects the same way
 * again. The last four members are an app's alone.
 */
interface FoundElement {
  selector: { [field: string]: string };
  /** A page's tag in lower case; "" for an app (the accessibility bus carries no class names). */
  tag: string;
  role: string | null;
  name: string | null;
  /** A page's text (blanks collapsed, at most 200 characters); an app's value, else its name. Secrets masked. */
  text: string;
  visible: boolean;
  /** An app's accessible id for the element, or "" when it has none. */
  automationId?: string;
  /** The text of an edit field (null when none; never a password's). */
  value?: string | null;
  enabled?: boolean;
  /** The title of the element's window. */
  window?: string;
}

type Selector =
  | CssSelector
  | RoleNameSelector
  | TextSelector
  | CssObjectSelector
  | XPathSelector
  | PierceSelector
  | DesktopSelector
  | FoundElement;

/** What `app.secret(name)` answers: the value stays with the agent. */
interface SecretRef {
  readonly secret: string;
}

/** Waits for the page's address to contain the text. Pages only. */
interface UrlTarget {
  url: string;
}

/** Waits for a window whose title contains the text (case ignored). Apps only. */
interface WindowTarget {
  window: string;
}

interface WaitForOptions {
  /** Milliseconds; without it, the rest of the run. */
  timeout?: number;
  /** For a selector: "visible" (the default), "attached" or "hidden". */
  state?: "visible" | "attached" | "hidden";
}

interface ClickOptions {
  /** 1 to 3 clicks. */
  count?: number;
}

/** A node of `app.snapshot()`: role, name, value, states and children. */
interface SnapshotNode {
  role: string;
  name?: string;
  value?: string;
  children?: SnapshotNode[];
  automationId?: string;
  checked?: string | boolean;
  pressed?: string;
  disabled?: boolean;
  expanded?: boolean;
  selected?: boolean;
  focused?: boolean;
  required?: boolean;
  invalid?: boolean;
  level?: number;
  url?: string;
}

interface App {
  /** Ends the current step as passed and begins the step `name`. */
  step(name: string): void;
  /** Looks once, without waiting: the element, or null. */
  find(sel: Selector): FoundElement | null;
  /** Waits for the address and answers it. Pages only. */
  waitFor(sel: UrlTarget, opts?: WaitForOptions | null): string;
  /** Waits for the window and answers its title. Apps only. */
  waitFor(sel: WindowTarget, opts?: WaitForOptions | null): string;
  /** Waits for the element's state: the element, or null (hidden, nothing matching). */
  waitFor(sel: Selector, opts?: WaitForOptions | null): FoundElement | null;
  /** Waits up to 10 s for a visible element and clicks it. */
  click(sel: Selector, opts?: ClickOptions | null): void;
  /** Waits up to 10 s for a visible element and replaces its text. */
  fill(sel: Selector, value: string | SecretRef | null | undefined): void;
  /** Waits up to 10 s for a visible element and empties it. */
  clear(sel: Selector): void;
  /** A key or chord: "Enter", "Control+a", "Shift+Tab". */
  press(key: string): void;
  /** Types at the focus. */
  typeText(text: string | SecretRef | null | undefined): void;
  /** The element's text (an app's is read from the screen), or the whole page's or app's; secrets masked. */
  readText(sel?: Selector | null): string;
  /** Drags the first element onto the second. */
  drag(from: Selector, to: Selector): void;
  /** Clicks at a point: the viewport's CSS pixels, or within the app's window. */
  clickAt(x: number, y: number): void;
  /** Fails the run with the message (or "assertion failed") when cond is falsy. */
  assert(cond: unknown, message?: string): asserts cond;
  /** The UI tree of the page or app. */
  snapshot(): SnapshotNode;
  /** A screenshot as evidence of the step (only with full evidence). */
  screenshot(label?: string): void;
  /** Sleeps; 10 s in all per run. */
  wait(ms: number): void;
  /** Loads an address (relative to the current one) and waits for it. Pages only. */
  navigate(url: string): void;
  /** A reference to one of the journey's secrets, for fill and typeText. */
  secret(name: string): SecretRef;
}

declare const app: Readonly<App>;

/** One line of output: the values joined by a blank. */
declare function print(...values: unknown[]): void;

declare const console: { readonly log: (...values: unknown[]) => void };
