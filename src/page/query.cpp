// Element query: selectors by text, CSS, XPath and through shadow roots run
// the find script in the page; selectors by role run the role script in the
// page and read the browser's accessibility tree where it finds nothing;
// selectors by name alone read the tree. All prefer a visible element and
// fall back to the first match.
#include <algorithm>

#include <fmt/format.h>

#include "core/case_map.hpp"
#include "core/lossy_utf8.hpp"
#include "core/mask.hpp"
#include "core/unicode_props.hpp"
#include "page/page.hpp"
#include "page/internal.hpp"

using namespace std::string_view_literals;

namespace qn::page {

using nlohmann::json;

// Runs in the page with a kind and a value and returns one element or null. 'css', 'xpath' and
// 'pierce' are named here; every other kind falls through to the text search. That search keeps
// the deepest matches: for a div holding a button "Save" both have the text "Save", but the div
// has a matching child, so only the button stays. Exact text is tried before text that holds the
// value with case ignored, and a hidden exact match still wins over a visible partial one. XPath
// hits that are no elements, such as text nodes, are replaced by their parent element. A malformed
// selector throws, which query_script reports.
const std::string_view FIND_FUNCTION = R"JS(function (kind, value) {
  const shown = (el) => {
    const style = getComputedStyle(el);
    if (style.visibility === 'hidden' || style.display === 'none') return false;
    const r = el.getBoundingClientRect();
    return r.width > 0 && r.height > 0;
  };
  const pick = (list) => {
    for (const el of list) if (shown(el)) return el;
    return list.length ? list[0] : null;
  };
  if (kind === 'css') return pick(Array.from(document.querySelectorAll(value)));
  if (kind === 'xpath') {
    const snap = document.evaluate(value, document, null, XPathResult.ORDERED_NODE_SNAPSHOT_TYPE, null);
    const out = [];
    for (let i = 0; i < snap.snapshotLength; i++) {
      let n = snap.snapshotItem(i);
      if (n.nodeType !== 1) n = n.parentElement || null;
      if (n) out.push(n);
    }
    return pick(out);
  }
  if (kind === 'pierce') {
    const out = [];
    const walk = (root) => {
      for (const el of root.querySelectorAll(value)) out.push(el);
      for (const el of root.querySelectorAll('*')) if (el.shadowRoot) walk(el.shadowRoot);
    };
    walk(document);
    return pick(out);
  }
  const norm = (t) => (t == null ? '' : String(t)).replace(/\s+/g, ' ').trim();
  const want = norm(value);
  const body = document.body;
  if (!body) return null;
  const skipped = { SCRIPT: 1, STYLE: 1, NOSCRIPT: 1, TEMPLATE: 1 };
  const searched = Array.from(body.querySelectorAll('*')).filter((el) => !skipped[el.tagName.toUpperCase()]);
  const texts = new Map();
  for (const el of searched) texts.set(el, norm('innerText' in el ? el.innerText : el.textContent));
  const deepest = (test) => {
    const hits = new Set(searched.filter((el) => test(texts.get(el))));
    return searched.filter((el) => hits.has(el) && !Array.from(el.children).some((c) => hits.has(c)));
  };
  const exact = deepest((t) => t === want);
  if (exact.length) return pick(exact);
  const lower = want.toLowerCase();
  return pick(deepest((t) => t.toLowerCase().includes(lower)));
})JS";

// Elements by role and name without the browser's accessibility tree, whose
// every query after a change of the page pays for the tree's update: the
// candidates are chosen by CSS (the explicit role's first known token, else
// the element's implicit role as the browser maps it) and only their names
// are computed (aria-labelledby, aria-label, embedded controls, labels,
// alternative texts, contents, title, placeholder). Roles are the browser's
// role strings. Elements the tree leaves out are left out (not rendered,
// visibility hidden, aria-hidden, inert, presentational). Returns the first
// visible among the first `limit` of the best matches (names equal to the
// wanted one, else names holding it, case ignored), [the first match] when
// none of those is visible, and null when nothing matches or the page holds
// an element whose role the script cannot tell for sure; `all` gives
// [[element, name], ...] of every element of the role instead.
const std::string_view ROLE_FUNCTION = R"JS(function (wanted, name, all, limit) {
  const BLANKS = /[\t-\r \u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+/g;
  const norm = (t) => String(t).replace(BLANKS, ' ').replace(/^ | $/g, '');
  // Chromium's role of each element that may take the role without an
  // explicit one; roles missing here are found by explicit role only.
  const IMPLICIT = {
    button: 'button,input', link: 'a[href],area[href]', heading: 'h1,h2,h3,h4,h5,h6', textbox: 'input,textarea',
    searchbox: 'input', combobox: 'input,select', spinbutton: 'input', slider: 'input', checkbox: 'input',
    radio: 'input', listbox: 'select,datalist', option: 'option', image: 'img,svg,input', listitem: 'li',
    list: 'ul,ol,menu', table: 'table', row: 'tr', cell: 'td', gridcell: 'td', columnheader: 'th', rowheader: 'th',
    navigation: 'nav', main: 'main', banner: 'header', contentinfo: 'footer', complementary: 'aside',
    region: 'section', form: 'form', dialog: 'dialog', group: 'fieldset,details,optgroup,address',
    paragraph: 'p', separator: 'hr', progressbar: 'progress', meter: 'meter', figure: 'figure', article: 'article',
    search: 'search', status: 'output', term: 'dt,dfn', definition: 'dd', blockquote: 'blockquote',
  };
  const EXPLICIT_ONLY = ' alert alertdialog application document feed grid gridcell log marquee math menu menubar ' +
    'menuitem menuitemcheckbox menuitemradio note radiogroup scrollbar switch tab tablist tabpanel timer toolbar ' +
    'tooltip tree treegrid treeitem ';
  const VALID = ' alert alertdialog application article banner blockquote button caption cell checkbox code ' +
    'columnheader combobox comment complementary contentinfo definition deletion dialog directory document ' +
    'emphasis feed figure form generic grid gridcell group heading img image insertion link list listbox listitem ' +
    'log main mark marquee math menu menubar menuitem menuitemcheckbox menuitemradio meter navigation none note ' +
    'option paragraph presentation progressbar radio radiogroup region row rowgroup rowheader scrollbar search ' +
    'searchbox separator slider spinbutton status strong subscript suggestion superscript switch tab table ' +
    'tablist tabpanel term textbox time timer toolbar tooltip tree treegrid treeitem ';
  const FROM_CONTENT = ' button cell checkbox columnheader gridcell heading link menuitem menuitemcheckbox ' +
    'menuitemradio option radio rowheader switch tab term tooltip treeitem math ';
  // Roles whose contents never name an ancestor (only their own name does).
  const CONTAINERS = ' alert alertdialog application article banner blockquote combobox comment complementary contentinfo ' +
    'dialog document feed figure grid group image listbox log main marquee menu menubar navigation note ' +
    'progressbar radiogroup row rowgroup search separator status suggestion table tablist tabpanel timer ' +
    'toolbar tree treegrid ';
  const NO_CONTENT = { SELECT: 1, TEXTAREA: 1, INPUT: 1, IMG: 1 };
  const GLOBAL = ['aria-label', 'aria-labelledby', 'aria-describedby', 'aria-details', 'aria-live', 'aria-owns',
    'aria-controls', 'aria-flowto', 'aria-keyshortcuts', 'aria-roledescription', 'aria-busy', 'aria-atomic',
    'aria-relevant', 'aria-errormessage', 'aria-dropeffect', 'aria-grabbed', 'aria-haspopup', 'aria-invalid'];
  if (IMPLICIT[wanted] === undefined && !EXPLICIT_ONLY.includes(' ' + wanted + ' ')) return null;

  const up = (n) => n.assignedSlot || n.parentElement || (n.parentNode && n.parentNode.host) || null;
  const attr = (el, a) => el.getAttribute(a);
  const named = (el) => !!((attr(el, 'aria-label') || '').trim() || attr(el, 'aria-labelledby') || attr(el, 'title'));
  const explicit = (el) => {
    const value = attr(el, 'role');
    if (!value) return '';
    for (const t of value.toLowerCase().split(/\s+/)) {
      if (VALID.includes(' ' + t + ' ') || /^(doc|graphics)-./.test(t)) return t;
    }
    return '';
  };
  const focusable = (el) => el.hasAttribute('tabindex') || (el.tabIndex >= 0 && !el.disabled);
  const presentational = (el) => {
    const r = explicit(el);
    return (r === 'none' || r === 'presentation') && !focusable(el) && !GLOBAL.some((a) => el.hasAttribute(a));
  };
  const TABLE_HINTS = 'caption,thead,tfoot,colgroup,th,[scope],[headers],[abbr]';
  // The table role of a table part, '' when presentational, '?' where
  // Chromium's layout-table guess could go either way.
  const dataTables = new Map();
  const tablePart = (el, tag) => {
    const table = el.closest('table');
    if (!table || presentational(table)) return '';
    const tr = explicit(table);
    const grid = tr === 'grid' || tr === 'treegrid';
    let data = dataTables.get(table);
    if (data === undefined) {
      data = grid || tr === 'table' || table.hasAttribute('summary') || !!table.querySelector(TABLE_HINTS);
      dataTables.set(table, data);
    }
    if (!data) return '?';
    if (tag === 'TABLE') return tr || 'table';
    if (tag === 'TR') return 'row';
    if (tag === 'TD') return grid ? 'gridcell' : 'cell';
    const scope = (attr(el, 'scope') || '').toLowerCase();
    if (scope === 'row' || scope === 'rowgroup') return 'rowheader';
    if (scope === 'col' || scope === 'colgroup') return 'columnheader';
    const row = el.parentElement;
    if (el.closest('thead') || !row || !row.querySelector(':scope > td')) return 'columnheader';
    return row.firstElementChild === el ? 'rowheader' : '?';
  };
  const CONTEXT = { option: ' listbox combobox group ', treeitem: ' tree group ', listitem: ' list directory group ' };
  const roles = new Map();
  const roleOf = (el) => {
    let r = roles.get(el);
    if (r === undefined) roles.set(el, (r = computeRole(el)));
    return r;
  };
  const computeRole = (el) => {
    const r = explicit(el);
    if (r === 'generic') return '';
    if (r && r !== 'none' && r !== 'presentation') {
      if (r === 'region' || r === 'form') return named(el) ? r : '';
      if (CONTEXT[r]) {
        let p = up(el);
        while (p && p.nodeType === 1 && (roleOf(p) === '' || roleOf(p) === 'none') && explicit(p) !== 'generic') p = up(p);
        return p && p.nodeType === 1 && CONTEXT[r].includes(' ' + roleOf(p) + ' ') ? r : '';
      }
      return r === 'img' ? 'image' : r === 'directory' ? 'list' : r;
    }
    if (r && presentational(el)) return 'none';
    const tag = el.tagName.toUpperCase();
    switch (tag) {
      case 'BUTTON': return 'button';
      case 'A': case 'AREA': return el.hasAttribute('href') ? 'link' : '';
      case 'INPUT': {
        const type = (attr(el, 'type') || '').toLowerCase();
        switch (type) {
          case 'button': case 'submit': case 'reset': case 'image': return 'button';
          case 'checkbox': return 'checkbox';
          case 'radio': return 'radio';
          case 'range': return 'slider';
          case 'number': return 'spinbutton';
          case 'search': return el.hasAttribute('list') ? '?' : 'searchbox';
          case 'hidden': return '';
          // The browser's own controls inside these hold buttons the page
          // cannot see.
          case 'file': case 'date': case 'time': case 'month': case 'week': case 'datetime-local':
            return wanted === 'button' ? '?' : type;
          case 'color': return 'ColorWell';
        }
        const list = attr(el, 'list');
        return list && el.getRootNode().getElementById?.(list) ? 'combobox' : 'textbox';
      }
      case 'TEXTAREA': return 'textbox';
      case 'SELECT': return el.multiple || el.size > 1 ? 'listbox' : 'combobox';
      case 'DATALIST': return 'listbox';
      case 'OPTION': return 'option';
      case 'OPTGROUP': case 'FIELDSET': case 'DETAILS': case 'ADDRESS': return 'group';
      case 'IMG': return attr(el, 'alt') === '' && !named(el) ? 'none' : 'image';
      case 'svg': case 'SVG':
        return named(el) || Array.from(el.children).some((c) => c.tagName.toLowerCase() === 'title') ? 'image' : '';
      case 'H1': case 'H2': case 'H3': case 'H4': case 'H5': case 'H6': return 'heading';
      case 'P': return 'paragraph';
      case 'HR': return 'separator';
      case 'UL': case 'OL': case 'MENU': return 'list';
      case 'LI': {
        const list = el.parentElement && el.parentElement.closest('ul,ol,menu');
        return !list || roleOf(list) === 'list' ? 'listitem' : '';
      }
      case 'TABLE': case 'TR': case 'TD': case 'TH': return tablePart(el, tag);
      case 'NAV': return 'navigation';
      case 'MAIN': return 'main';
      case 'HEADER': case 'FOOTER': case 'ASIDE': {
        const scoped = el.parentElement && el.parentElement.closest(
            'article,aside,main,nav,section,[role=article],[role=complementary],[role=main],[role=navigation]');
        if (tag === 'ASIDE') return !scoped || scoped.tagName.toUpperCase() === 'MAIN' || named(el) ? 'complementary' : '';
        if (scoped) return tag === 'HEADER' ? 'sectionheader' : 'sectionfooter';
        return tag === 'HEADER' ? 'banner' : 'contentinfo';
      }
      case 'SECTION': return named(el) ? 'region' : '';
      case 'FORM': return 'form';
      case 'DIALOG': return 'dialog';
      case 'FIGURE': return 'figure';
      case 'ARTICLE': return 'article';
      case 'SEARCH': return 'search';
      case 'OUTPUT': return 'status';
      case 'DT': case 'DFN': return 'term';
      case 'DD': return 'definition';
      case 'BLOCKQUOTE': return 'blockquote';
      case 'PROGRESS': return 'progressbar';
      case 'METER': return 'meter';
    }
    return '';
  };

  const styles = new Map();
  const style = (el) => {
    let s = styles.get(el);
    if (!s) styles.set(el, (s = getComputedStyle(el)));
    return s;
  };
  // Whether the browser's tree leaves the element out.
  const leftOut = (el) => {
    const tag = el.tagName.toUpperCase();
    if (tag === 'OPTION' || tag === 'OPTGROUP') {
      const select = el.closest('select,datalist');
      if (select) return select.tagName.toUpperCase() === 'DATALIST' || leftOut(select);
    }
    if (!el.checkVisibility({ visibilityProperty: true })) {
      const s = style(el);
      if (s.display !== 'contents' || s.visibility !== 'visible') return true;
      const p = up(el);
      if (p && p.nodeType === 1 && !p.checkVisibility({ visibilityProperty: false })) return true;
    }
    for (let n = el; n && n.nodeType === 1; n = up(n)) {
      if ((attr(n, 'aria-hidden') || '').trim().toLowerCase() === 'true' || n.hasAttribute('inert')) return true;
    }
    return false;
  };
  const byId = (el, id) => {
    const root = el.getRootNode();
    return root.getElementById ? root.getElementById(id) : null;
  };
  const TRANSFORM = { uppercase: (t) => t.toUpperCase(), lowercase: (t) => t.toLowerCase(),
    capitalize: (t) => t.replace(/(^|[^\p{L}\p{N}])(\p{L})/gu, (m, a, b) => a + b.toUpperCase()) };
  // Content made by ::before and ::after and the case text-transform gives
  // cost as much to read for every element as the rest together, so they
  // are read only for elements a rule that sets them may reach: selectors
  // of those rules (pseudo-elements taken off; with descendants for the
  // inherited case), or every element where a sheet cannot be read, a
  // selector cannot be split, or shadow roots mix the trees.
  let sheets = null;
  const styled = () => {
    if (sheets) return sheets;
    const before = [], after = [], cased = [];
    let madeAll = false, casedAll = false;
    const PSEUDO = /::?(before|after|first-letter|first-line)\b/gi;
    const scan = (rules) => {
      for (const r of rules) {
        const st = r.style, sel = r.selectorText;
        if (sel && st) {
          const parts = sel.includes('(') ? null : sel.split(',');
          if (st.content && !/^(none|normal|""|'')$/.test(st.content)) {
            if (!parts) madeAll = true;
            else {
              for (const p of parts) {
                const base = p.replace(PSEUDO, '').trim() || '*';
                if (/::?before\b/i.test(p)) before.push(base);
                if (/::?after\b/i.test(p)) after.push(base);
              }
            }
          }
          if (st.textTransform && st.textTransform !== 'none') {
            if (!parts) casedAll = true;
            else for (const p of parts) {
              const base = p.replace(PSEUDO, '').trim() || '*';
              cased.push(base, base + ' *');
            }
          }
        }
        if (r.cssRules) scan(r.cssRules);
      }
    };
    for (const root of [document, ...hosts.map((h) => h.shadowRoot)]) {
      for (const sheet of [...root.styleSheets, ...(root.adoptedStyleSheets || [])]) {
        try {
          scan(sheet.cssRules);
        } catch (e) {
          madeAll = casedAll = true;  // a sheet from another origin
        }
      }
    }
    if (document.querySelector('[style*=text-transform i]')) cased.push('[style*=text-transform i]', '[style*=text-transform i] *');
    const selector = (list, all) => {
      if (all || (list.length && hosts.length)) return '*';
      const joined = list.join(',');
      try {
        document.querySelector(joined || '*');
        return joined;
      } catch (e) {
        return '*';
      }
    };
    sheets = { '::before': selector(before, madeAll), '::after': selector(after, madeAll), cased: selector(cased, casedAll) };
    return sheets;
  };
  const reaches = (el, s) => !!s && (s === '*' || el.matches(s));
  const mayCase = (el) => reaches(el, styled().cased);
  const generated = (el, which) => {
    if (!reaches(el, styled()[which])) return '';
    const c = getComputedStyle(el, which).content;
    if (!c || c === 'none' || c === 'normal') return '';
    let out = '';
    for (const m of c.matchAll(/"((?:[^"\\]|\\.)*)"/g)) out += m[1].replace(/\\(.)/g, '$1');
    return out;
  };
  const valueOf = (el, role) => {
    if (role === 'textbox' || role === 'searchbox') return el.value !== undefined ? el.value : el.textContent;
    if (role === 'combobox' || role === 'listbox') {
      if (el.selectedOptions) return Array.from(el.selectedOptions).map((o) => o.textContent).join(' ');
      return el.value !== undefined ? el.value : '';
    }
    if (role === 'slider' || role === 'spinbutton' || role === 'scrollbar' || role === 'progressbar' || role === 'meter') {
      const given = attr(el, 'aria-valuetext') || attr(el, 'aria-valuenow');
      if (given) return given;
      if (el.value !== undefined) return String(el.value);
      // An ARIA range without a value: the middle of its range where the
      // browser assumes one, else its minimum.
      const min = Number(attr(el, 'aria-valuemin') || 0), max = Number(attr(el, 'aria-valuemax') || 100);
      if (role === 'slider' || role === 'scrollbar') return String((min + max) / 2);
      return role === 'progressbar' ? '' : String(min);
    }
    return null;
  };
  // The text of an element's children in the flat tree.
  const contents = (el, self, skip, unseen) => {
    let out = '';
    const root = el.shadowRoot || el;
    const kids = el.tagName.toUpperCase() === 'SLOT' && el.assignedNodes().length ? el.assignedNodes() : root.childNodes;
    for (const c of kids) {
      if (c.nodeType === 3) {
        if (unseen) continue;
        const t = mayCase(el) && TRANSFORM[style(el).textTransform];
        out += t ? t(c.data) : c.data;
      } else if (c.nodeType === 1) {
        const tag = c.tagName.toUpperCase();
        if (tag === 'BR' || tag === 'WBR') {
          out += ' ';
          continue;
        }
        const s = style(c);
        const sep = s.display === 'inline' || s.display === 'contents' ? '' : ' ';
        out += sep + textOf(c, { deep: true, inLabel: self.inLabel, ref: false, reveal: self.reveal }, skip) + sep;
      }
    }
    if (!unseen && el.tagName.toUpperCase() !== 'SLOT') {
      out = generated(el, '::before') + out + generated(el, '::after');
    }
    return out;
  };
  // The text alternative of an element: deep while its ancestor's name is
  // made of its contents, ref when reached through aria-labelledby, inLabel
  // inside a labelledby or label traversal; skip is the element being named.
  const textOf = (el, how, skip) => {
    if (!how.ref && !how.reveal && how.deep) {
      if (style(el).display === 'none' || (attr(el, 'aria-hidden') || '').trim().toLowerCase() === 'true') return '';
      // Hidden by visibility: only descendants made visible again count.
      if (style(el).visibility !== 'visible') return contents(el, how, skip, true);
    }
    const role = roleOf(el);
    if (!how.inLabel) {
      const ids = (attr(el, 'aria-labelledby') || '').split(/\s+/).filter(Boolean);
      if (ids.length) {
        const parts = [];
        for (const id of ids) {
          const t = byId(el, id);
          // A hidden element named this way gives its hidden text as well.
          if (t) parts.push(norm(textOf(t, { deep: true, inLabel: true, ref: true, reveal: leftOut(t) }, null)));
        }
        const joined = norm(parts.join(' '));
        if (joined) return joined;
      }
    }
    if (el === skip && how.deep) return '';
    if (how.deep || how.ref) {
      const v = valueOf(el, role);
      if (v) return v;
    }
    const label = (attr(el, 'aria-label') || '');
    if (norm(label)) return label;
    const tag = el.tagName.toUpperCase();
    const type = tag === 'INPUT' ? (attr(el, 'type') || '').toLowerCase() : '';
    if (tag === 'INPUT' && (type === 'button' || type === 'submit' || type === 'reset')) {
      if (el.hasAttribute('value')) return attr(el, 'value');
      if (type !== 'button') return type === 'submit' ? 'Submit' : 'Reset';
    } else if (tag === 'INPUT' && type === 'image') {
      if (el.hasAttribute('alt')) return attr(el, 'alt');
      if (el.hasAttribute('value')) return attr(el, 'value');
      if (norm(attr(el, 'title') || '')) return attr(el, 'title');
      return 'Submit';
    }
    const own = !how.deep && labelsOf(el);
    if (own) {
      const t = norm(own.map((l) => textOf(l, { deep: true, inLabel: true, ref: false }, el)).join(' '));
      if (t) return t;
    }
    if (tag === 'OPTGROUP' || tag === 'OPTION') {
      if (norm(attr(el, 'label') || '')) return attr(el, 'label');
    } else if (tag === 'IMG' || tag === 'AREA') {
      if (el.hasAttribute('alt')) return attr(el, 'alt');
    } else if (tag === 'FIELDSET' || tag === 'TABLE') {
      const cap = Array.from(el.children).find((c) => c.tagName.toUpperCase() === (tag === 'TABLE' ? 'CAPTION' : 'LEGEND'));
      if (cap) {
        const t = norm(textOf(cap, { deep: true, inLabel: how.inLabel, ref: false }, skip));
        if (t) return t;
      }
    } else if (tag === 'SVG') {
      const t = Array.from(el.children).find((c) => c.tagName.toLowerCase() === 'title');
      if (t && norm(t.textContent)) return t.textContent;
    }
    if ((how.deep && (how.ref || !CONTAINERS.includes(' ' + role + ' '))) || FROM_CONTENT.includes(' ' + role + ' ') ||
        (role === 'row' && el.closest('[role=grid],[role=treegrid]'))) {
      if (!NO_CONTENT[tag]) {
        const t = contents(el, how, skip);
        if (norm(t)) return t;
      }
    }
    const title = attr(el, 'title');
    if (title && norm(title)) return title;
    if ((tag === 'INPUT' || tag === 'TEXTAREA') && attr(el, 'placeholder')) return attr(el, 'placeholder');
    return '';
  };
  // The labels of each control, gathered once (an element's own list walks
  // the whole page each time).
  let labels = null;
  const labelsOf = (el) => {
    if (!labels) {
      labels = new Map();
      for (const root of [document, ...hosts.map((h) => h.shadowRoot)]) {
        for (const l of root.querySelectorAll('label')) {
          const c = l.control;
          if (c) labels.set(c, [...(labels.get(c) || []), l]);
        }
      }
    }
    return labels.get(el);
  };
  // Names, with a short way for the common element named by its text alone.
  const nameOf = (el) => {
    if (!el.childElementCount && !el.shadowRoot && FROM_CONTENT.includes(' ' + roleOf(el) + ' ') &&
        !el.hasAttribute('aria-labelledby') && !el.hasAttribute('aria-label') && !NO_CONTENT[el.tagName] &&
        el.tagName !== 'OPTION' && !labelsOf(el)) {
      const cased = mayCase(el) && TRANSFORM[style(el).textTransform];
      const text = cased ? cased(el.textContent) : el.textContent;
      const t = norm(generated(el, '::before') + text + generated(el, '::after'));
      if (t) return t;
    }
    return norm(textOf(el, { deep: false, inLabel: false, ref: false }, null));
  };

  // Candidates in the order of the flat tree (a shadow root's content right
  // after its host).
  const selector = (IMPLICIT[wanted] ? IMPLICIT[wanted] + ',' : '') + '[role]';
  const found = [];
  let unsure = false;
  const take = (el) => {
    const r = roleOf(el);
    if (r === '?') unsure = true;
    else if (r === wanted) found.push(el);
  };
  const hosts = [];
  for (const el of document.querySelectorAll('*')) if (el.shadowRoot) hosts.push(el);
  if (!hosts.length) {
    for (const el of document.querySelectorAll(selector)) if (!unsure) take(el);
  } else {
    hosts.length = 0;
    const walk = (root) => {
      for (const el of root.querySelectorAll('*')) {
        if (el.matches(selector)) take(el);
        if (el.shadowRoot) {
          hosts.push(el);
          walk(el.shadowRoot);
        }
      }
    };
    walk(document);
  }
  // A modal dialog hides the rest of the page from the tree.
  if (unsure || document.querySelector(':modal')) return null;
  if (all) return found.filter((el) => !leftOut(el)).map((el) => [el, nameOf(el)]);
  let matches = found;
  if (name !== null && name !== undefined) {
    const want = norm(name);
    const names = new Map(found.map((el) => [el, nameOf(el)]));
    matches = found.filter((el) => names.get(el) === want && !leftOut(el));
    if (!matches.length) {
      const lower = want.toLowerCase();
      matches = found.filter((el) => names.get(el).toLowerCase().includes(lower) && !leftOut(el));
    }
  } else {
    matches = found.filter((el) => !leftOut(el));
  }
  if (!matches.length) return null;
  // As many as the tree's road examines, whatever lies beyond.
  for (const el of matches.slice(0, limit)) {
    const s = style(el);
    if (s.visibility === 'hidden' || s.visibility === 'collapse' || s.display === 'none') continue;
    const r = el.getBoundingClientRect();
    if (r.width > 0 && r.height > 0) return el;
  }
  return [matches[0]];
})JS";

// Called with the handle as `this`; a text node is judged by its parent element. A detached
// element, a hidden or collapsed one and one with an empty box all count as not visible, while
// opacity and scroll position play no part. kFirstVisibleFunction repeats this test for a list of
// elements, so a change to the rule has to be made in both.
const std::string_view VISIBLE_FUNCTION = R"JS(function () {
  const el = this.nodeType === 1 ? this : this.parentElement;
  if (!el || !el.isConnected) return false;
  const style = getComputedStyle(el);
  if (style.visibility === 'hidden' || style.visibility === 'collapse' || style.display === 'none') return false;
  const r = el.getBoundingClientRect();
  return r.width > 0 && r.height > 0;
})JS";

// Returns the tag in lower case and at most `limit` characters of the element's text with blanks
// collapsed. The loop walks code points, not UTF-16 units, so a character outside the basic plane
// is never split in half. `more` is set only when a further character is really there: with limit
// 3, "abc" gives "abc" and false, "abcd" gives "abc" and true. Without an element the tag and the
// text are empty.
const std::string_view DESCRIBE_FUNCTION = R"JS(function (limit) {
  const el = this.nodeType === 1 ? this : this.parentElement;
  const raw = el ? (el.innerText || el.textContent || '') : '';
  const whole = raw.replace(/\s+/g, ' ').trim();
  let text = '';
  let n = 0;
  let more = false;
  for (const ch of whole) {
    if (n === limit) {
      more = true;
      break;
    }
    text += ch;
    n += 1;
  }
  return { tag: el ? el.tagName.toLowerCase() : '', text, more };
})JS";

// Brings a name into the form in which names are compared: each run of blanks becomes one space,
// and blanks at both ends vanish. Names from the tree and the wanted name both pass through here,
// so an equality test between them ignores differences in spacing. For example "  Save \t as "
// becomes "Save as". Text of blanks alone gives an empty string.
std::string normalize_name(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A blank is only remembered here and is written when the next other character arrives. That is
  // why a run yields one space and a trailing run yields none, with no trimming pass at the end.
  bool pending_space = false;
  // ASCII text (most names) needs no decoding: its White_Space characters
  // are tab to carriage return and the space.
  const bool ascii = std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // Both branches apply the same rule, so a change to one must be made in the other, or names
  // would compare differently depending on whether they hold a non-ASCII character.
  if (ascii) {
    for (const char c : text) {
      if (c == ' ' || (c >= '\t' && c <= '\r')) {
        // While nothing has been written yet the flag stays false, which drops leading blanks.
        pending_space = !out.empty();
        continue;
      }
      if (pending_space) out.push_back(' ');
      pending_space = false;
      out.push_back(c);
    }
    return out;
  }
  // The same collapsing by code point, so that a blank encoded in several bytes is recognised as
  // one character. The bytes handed to the callback are appended as they come, without encoding
  // the code point again.
  qn::detail::for_each_char_lossy(text, [&](char32_t cp, std::string_view bytes) {
    if (unicode::is_white_space(cp)) {
      pending_space = !out.empty();
      return;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.append(bytes);
  });
  return out;
}

// Turns the node list of an accessibility answer into candidates, keeping the browser's order, on
// which "the first match" depends. Input that is no array gives an empty list, so callers may pass
// whatever the answer held.
std::vector<AxCandidate> ax_candidates(const json& nodes) {
  std::vector<AxCandidate> out;
  if (!nodes.is_array()) return out;
  for (const auto& node : nodes) {
    if (!node.is_object()) continue;
    auto ignored = node.find("ignored");
    // A node without the field is kept; only an explicit true drops it.
    if (ignored != node.end() && *ignored == true) continue;
    // pick_candidate reads this key of every candidate through a const reference, and nlohmann's
    // const operator[] has undefined behaviour for a missing key. This check is what makes that
    // read valid; a node without a DOM node could not be resolved to a handle anyway.
    if (!node.contains("backendDOMNodeId")) continue;
    // A node without a name stays in the list with an empty one. A query by role alone can still
    // find it, while by_name drops it for any wanted name that is not empty.
    const auto* name = text_at(node, "/name/value");
    out.push_back(AxCandidate{node, normalize_name(name ? *name : std::string_view{})});
  }
  return out;
}

namespace {

// The most candidates a role or name query examines, on either road (the
// role script and the tree): the first visible among them is found, else
// the first of them, even where a later candidate is visible.
constexpr std::size_t kCandidateLimit = 50;

// The index of the first visible element among the arguments, or -1; the
// rule of VISIBLE_FUNCTION for each.
constexpr std::string_view kFirstVisibleFunction = R"JS(function (...elements) {
  for (let i = 0; i < elements.length; i++) {
    const el = elements[i] && (elements[i].nodeType === 1 ? elements[i] : elements[i].parentElement);
    if (!el || !el.isConnected) continue;
    const style = getComputedStyle(el);
    if (style.visibility === 'hidden' || style.visibility === 'collapse' || style.display === 'none') continue;
    const r = el.getBoundingClientRect();
    if (r.width > 0 && r.height > 0) return i;
  }
  return -1;
})JS";

// The visible script's verdict on a handle.
boost::asio::awaitable<Result<bool, run::OpError>> is_visible(const Page& page, const std::string& object_id) {
  auto v = co_await call_function_on(page, object_id, VISIBLE_FUNCTION, detail::no_arguments());
  if (!v) co_return v.error();
  // Only a JSON true counts as visible; any other value the call gives back is read as not
  // visible.
  co_return *v == true;
}

// Finds an element with FIND_FUNCTION and then asks for its visibility, so a hit costs two calls
// and a miss one. There are three outcomes: an error when a call fails or the script throws, an
// empty optional when nothing matches, and otherwise a handle with its visibility.
boost::asio::awaitable<Result<std::optional<PageElement>, run::OpError>> query_script(const Page& page,
                                                                               const api::Selector& selector,
                                                                               std::string_view kind,
                                                                               const std::string& value) {
  // The function is wrapped in parentheses so that it is an expression that can be called on the
  // spot. Kind and value are written as JSON strings, which escapes quotes and backslashes: the
  // CSS selector a[title="x"] arrives as "a[title=\"x\"]" and cannot end the literal early. With
  // the replace handler, invalid UTF-8 in the value becomes a replacement character where dump
  // would otherwise throw.
  const std::string expression =
      fmt::format("({})({}, {})", FIND_FUNCTION, json(kind).dump(), json(value).dump(-1, ' ', false,
                                                                                    json::error_handler_t::replace));
  // The element has to stay in the page and come back as a handle; by value it would be serialized
  // and could not be used in later calls.
  json params{{"expression", expression}, {"returnByValue", false}};
  auto answer = co_await call(page, "Runtime.evaluate"sv, std::move(params));
  if (!answer) co_return answer.error();
  // A script that throws is still a successful protocol answer, so the exception has to be looked
  // for separately. The usual cause is a CSS selector or an XPath the page's parser rejects, hence
  // the wording of the error.
  if (answer->is_object() && answer->contains("exceptionDetails"))
    co_return run::OpError::error(fmt::format("invalid selector {}: {}", api::describe_selector(selector),
                                              exception_text((*answer)["exceptionDetails"])));
  // When the script returns null the result carries no object id, and that is how "nothing
  // matches" shows here.
  const auto* id = text_at(*answer, "/result/objectId");
  if (!id) co_return std::optional<PageElement>();
  // The script falls back to a hidden element without saying so, therefore the visibility of the
  // one it returned has to be asked for.
  auto visible = co_await is_visible(page, *id);
  if (!visible) co_return visible.error();
  co_return std::optional<PageElement>(PageElement{*id, *visible});
}

// The first visible of the candidates' elements, else the first that
// resolved. All are resolved in one batch and judged by one call in the
// page, so the cost does not grow with the number of candidates.
boost::asio::awaitable<Result<std::optional<PageElement>, run::OpError>> pick_candidate(
    const Page& page, const std::vector<AxCandidate>& candidates) {
  // Commands are collected in candidate order, and that order carries the preference: the page
  // function returns the first visible element, and the fallback is the first id.
  std::vector<browser::CdpCommand> resolves;
  for (const auto& c : candidates) {
    // The cut is made before anything is sent, so a page with thousands of matches costs no more
    // than kCandidateLimit resolve commands. Candidates beyond it are not looked at, visible or
    // not.
    if (resolves.size() == kCandidateLimit) break;
    resolves.push_back({"DOM.resolveNode", json{{"backendNodeId", c.node["backendDOMNodeId"]}}});
  }
  // Without candidates the query ends as "nothing found", and no empty batch is sent.
  if (resolves.empty()) co_return std::optional<PageElement>();
  auto answers = co_await detail::call_batch(page, std::move(resolves));
  // Only nodes that resolved get an entry, so positions in this list can differ from those in
  // `candidates`. The index the page returns refers to this list: if the second of three
  // candidates is gone, index 1 means the third candidate.
  std::vector<std::string> ids;
  for (const auto& answer : answers) {
    if (!answer) continue;  // gone meanwhile: not a candidate any more
    if (const auto* id = text_at(*answer, "/object/objectId")) ids.push_back(*id);
  }
  // When every node has vanished since the tree was read, the result is "no match" and not an
  // error.
  if (ids.empty()) co_return std::optional<PageElement>();
  // Each argument is passed as a handle, not as a plain string, so the page function receives the
  // elements themselves.
  std::vector<json> arguments;
  for (const auto& id : ids) arguments.push_back(json{{"objectId", id}});
  // The call needs an object to run against, and the first handle serves for that. The function
  // ignores `this` and judges its arguments only, among which the first element appears again. The
  // answer is a plain number, so it is asked for by value.
  json params{{"objectId", ids.front()},
              {"functionDeclaration", kFirstVisibleFunction},
              {"arguments", std::move(arguments)},
              {"returnByValue", true}};
  // A failure of this one call fails the whole query, unlike a single node that did not resolve
  // above.
  auto verdict = co_await call(page, "Runtime.callFunctionOn"sv, std::move(params));
  if (!verdict) co_return verdict.error();
  if (verdict->is_object() && verdict->contains("exceptionDetails"))
    co_return run::OpError::error("page script: " + exception_text((*verdict)["exceptionDetails"]));
  // The index is tested for type and range before it is used. With three ids the answer 2 selects
  // ids[2] as visible; the answer -1, meaning none is visible, fails the test and leads to the
  // fallback below.
  const auto* index = member_at(*verdict, "/result/value");
  if (index && index->is_number_integer()) {
    const auto i = index->get<std::int64_t>();
    if (i >= 0 && static_cast<std::size_t>(i) < ids.size())
      co_return std::optional<PageElement>(PageElement{ids[static_cast<std::size_t>(i)], true});
  }
  // None of the examined elements is visible. The first is returned with the flag false, so that
  // the caller can tell "hidden" from "not there".
  co_return std::optional<PageElement>(PageElement{ids.front(), false});
}

// The candidates whose name is the wanted one, else those whose name holds it
// (case ignored).
std::vector<AxCandidate> by_name(std::vector<AxCandidate> candidates, const std::string& wanted) {
  // The wanted name must already have passed through normalize_name, as the candidates' names
  // have, for the comparison to hold. Both passes keep the order of the candidates.
  std::vector<AxCandidate> exact;
  for (auto& c : candidates)
    if (c.name == wanted) exact.push_back(c);
  // Partial matches count only when there is no exact one, even if the exact one turns out to be
  // hidden. For the names "Save" and "save as", the wanted name "Save" gives the first alone,
  // while "SAVE" equals neither and gives both.
  if (exact.empty()) {
    // An empty wanted name that equals no candidate's name ends up here too, and since every
    // string holds the empty string it then keeps all candidates.
    const std::string lower = unicode::to_lower(wanted);
    for (auto& c : candidates)
      if (unicode::to_lower(c.name).find(lower) != std::string::npos) exact.push_back(c);
  }
  return exact;
}

// Returns a copy taken under the lock, so that no caller holds the mutex or a reference into the
// shared state while it is suspended in a co_await. An empty string means that no function is
// kept.
std::string role_function_id(const Page& page) {
  const std::lock_guard lock(page.state->role_function_lock);
  return page.state->role_function;
}

// Replaces the kept id; an empty one forgets it. The lock covers this single write and not the
// making of the function, so two queries may each make one and the later id stays. Each goes on
// with its own local copy of the id, so neither depends on which was stored last.
void set_role_function_id(const Page& page, std::string id) {
  const std::lock_guard lock(page.state->role_function_lock);
  page.state->role_function = std::move(id);
}

// The role script's answer for the selector. Its function is made once per
// document and kept there: a page script compiled for every query costs
// more than the query itself.
boost::asio::awaitable<Result<json, run::OpError>> run_role_function(const Page& page,
                                                              const api::Selector::RoleName& selector) {
  // An absent role or name is sent as null, which the script tells apart from an empty string:
  // with null it does not filter by name at all.
  const auto text = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
  // The order is that of the script's parameters: wanted, name, all, limit. `all` is false because
  // one element is wanted here, and the limit is the one pick_candidate uses, so both roads
  // examine the same number of matches.
  const std::vector<json> arguments{text(selector.role), text(selector.name), json(false), json(kCandidateLimit)};
  // The handle is the role function itself, so inside the short declaration `this` is that
  // function, and calling it forwards the arguments. The long script text therefore travels only
  // when the function is made. No returnByValue is set, so an element comes back as a handle.
  const auto call_params = [&](const std::string& function) {
    return json{{"objectId", function},
                {"functionDeclaration", "function (...a) { return this(...a); }"},
                {"arguments", call_arguments(arguments)}};
  };
  // With a kept function the query takes one call; without one it takes two, the making and the
  // call.
  if (std::string kept = role_function_id(page); !kept.empty()) {
    auto answer = co_await call(page, "Runtime.callFunctionOn"sv, call_params(kept));
    // This also passes on an answer that holds a script exception; only a failed call leads to
    // making the function again. query_role_script deals with the exception.
    if (answer) co_return answer;
    // Forgetting the id before the retry matters when the making below fails as well: the next
    // query then starts afresh and does not try the dead id again.
    set_role_function_id(page, {});  // gone with its document: made again below
  }
  // Evaluating the parenthesised text only creates the function and does not run it. It must stay
  // an object in the page, because its id is what is kept.
  json make{{"expression", fmt::format("({})", ROLE_FUNCTION)}, {"returnByValue", false}};
  auto made = co_await call(page, "Runtime.evaluate"sv, std::move(make));
  if (!made) co_return made.error();
  const auto* id = text_at(*made, "/result/objectId");
  if (!id) co_return detail::json_ok(*made);  // an exception: the caller asks the tree
  // A copy, since the stored id can be changed by another query while the call below is under way.
  const std::string function = *id;
  set_role_function_id(page, function);
  // There is no second retry: if the document is replaced between the making and this call, the
  // error goes to the caller.
  co_return co_await call(page, "Runtime.callFunctionOn"sv, call_params(function));
}

// Takes the cheapest road first. With a role it asks the role script, then the tree for role and
// exact name, then the tree for every element of the role, and stops at the first step that yields
// something. Without a role only the full tree can answer. A failed call ends the query at any
// step.
boost::asio::awaitable<Result<std::optional<PageElement>, run::OpError>> query_ax(const Page& page,
                                                                           const api::Selector::RoleName& selector) {
  // No name and an empty name are different: without one no filtering takes place below. The
  // script gets the selector's name as it was written, because it normalizes it itself.
  const std::optional<std::string> wanted =
      selector.name ? std::optional<std::string>(normalize_name(*selector.name)) : std::nullopt;
  if (selector.role) {
    auto quick = co_await query_role_script(page, selector);
    // Both an error and a found element end the query, a hidden element included. Only an empty
    // optional goes on to the tree: the script answers null both when nothing matches and when it
    // cannot tell a role for sure, and the two cannot be told apart here.
    if (!quick || *quick) co_return quick;
    // Only the document node's own id is needed, as the starting point of the tree queries, so no
    // children are requested.
    json doc_params{{"depth", 0}};
    auto doc = co_await call(page, "DOM.getDocument"sv, std::move(doc_params));
    if (!doc) co_return doc.error();
    const auto* root_ptr = member_at(*doc, "/root/backendNodeId");
    const json root = root_ptr ? *root_ptr : json();
    // An empty wanted name skips the exact query and is left to by_name, which works on the whole
    // list of the role.
    if (wanted && !wanted->empty()) {
      // The browser matches role and exact name itself: one query, and only
      // the matches come back. Names that only hold the wanted text need
      // the whole list of the role (below).
      json exact_params{{"backendNodeId", root}, {"role", *selector.role}, {"accessibleName", *wanted}};
      auto exact = co_await call(page, "Accessibility.queryAXTree"sv, std::move(exact_params));
      if (!exact) co_return exact.error();
      const auto* nodes = member_at(*exact, "/nodes");
      // The browser's matches are checked once more against our own normalized form, so this step
      // yields only names that are equal by the same rule as everywhere else. If none remains, the
      // wider query below still gets its turn.
      std::vector<AxCandidate> hits;
      for (auto& c : ax_candidates(nodes ? *nodes : json::array()))
        if (c.name == *wanted) hits.push_back(std::move(c));
      if (!hits.empty()) co_return co_await pick_candidate(page, hits);
    }
    // The same query without a name returns every element of the role. by_name then tries equality
    // first and only afterwards names that merely hold the wanted text, so for "Save" a button
    // "Save all" is found here.
    json tree_params{{"backendNodeId", root}, {"role", *selector.role}};
    auto tree = co_await call(page, "Accessibility.queryAXTree"sv, std::move(tree_params));
    if (!tree) co_return tree.error();
    const auto* nodes = member_at(*tree, "/nodes");
    // An answer without a node list is treated as an empty one, which ends in "nothing found".
    auto candidates = ax_candidates(nodes ? *nodes : json::array());
    if (wanted) candidates = by_name(std::move(candidates), *wanted);
    co_return co_await pick_candidate(page, candidates);
  }
  // Without a role there is nothing to narrow the search by, so the whole tree is fetched and
  // filtered here. This is the costliest road, as the answer grows with the page. If the name is
  // absent too, every node in the tree is a candidate and the first kCandidateLimit are examined.
  auto tree = co_await call(page, "Accessibility.getFullAXTree"sv, json::object());
  if (!tree) co_return tree.error();
  const auto* nodes = member_at(*tree, "/nodes");
  auto candidates = ax_candidates(nodes ? *nodes : json::array());
  if (wanted) candidates = by_name(std::move(candidates), *wanted);
  co_return co_await pick_candidate(page, candidates);
}

}  // namespace

// One round trip when the element found is visible, one more when not.
boost::asio::awaitable<Result<std::optional<PageElement>, run::OpError>> query_role_script(
    const Page& page, const api::Selector::RoleName& selector) {
  // The script has three kinds of answer that are sorted out below: an element, meaning a visible
  // match; an array with one element, meaning a match that is not visible; and null, meaning no
  // match or no certain answer.
  auto answer = co_await run_role_function(page, selector);
  if (!answer) co_return answer.error();
  // An exception in the script is no error of the query. The empty result sends query_ax on to the
  // accessibility tree, which does not depend on this script.
  if (answer->is_object() && answer->contains("exceptionDetails")) co_return std::optional<PageElement>();
  // Null comes without an object id, so it too ends as an empty result.
  const auto* id = text_at(*answer, "/result/objectId");
  if (!id) co_return std::optional<PageElement>();
  // The protocol marks a DOM node with the subtype "node" and the wrapping array with another one,
  // which tells the two cases apart without a further call. The flag true needs no check, since
  // the script returns a bare element only after it has tested its style and box.
  const auto* subtype = text_at(*answer, "/result/subtype");
  if (subtype && *subtype == "node") co_return std::optional<PageElement>(PageElement{*id, true});
  // [element]: the best match is not visible.
  json unwrap{{"objectId", *id}, {"functionDeclaration", "function () { return this[0]; }"}};
  // The id so far is that of the array and not of the element. This call fetches a handle to its
  // first entry, so that callers always receive the element itself.
  auto inner = co_await call(page, "Runtime.callFunctionOn"sv, std::move(unwrap));
  if (!inner) co_return inner.error();
  const auto* element = text_at(*inner, "/result/objectId");
  if (!element) co_return std::optional<PageElement>();
  co_return std::optional<PageElement>(PageElement{*element, false});
}

// Picks the road by the kind of selector. The kind strings have to agree with those FIND_FUNCTION
// compares against: a misspelt one would not fail but run as a text search. An empty optional
// means that nothing matched, while an error means that the query could not be carried out.
boost::asio::awaitable<Result<std::optional<PageElement>, run::OpError>> query(const Page& page,
                                                                        const api::Selector& selector) {
  if (const auto* rn = selector.get_if<api::Selector::RoleName>()) co_return co_await query_ax(page, *rn);
  if (const auto* t = selector.get_if<api::Selector::Text>())
    co_return co_await query_script(page, selector, "text"sv, t->text);
  if (const auto* c = selector.get_if<api::Selector::Css>())
    co_return co_await query_script(page, selector, "css"sv, c->css);
  if (const auto* x = selector.get_if<api::Selector::XPath>())
    co_return co_await query_script(page, selector, "xpath"sv, x->xpath);
  if (const auto* p = selector.get_if<api::Selector::Pierce>())
    co_return co_await query_script(page, selector, "pierce"sv, p->pierce);
  // Reached when the selector holds none of the page kinds above. It is an error and not an empty
  // result, so that a wrong selector is not mistaken for an element that is missing.
  co_return run::OpError::error(fmt::format("{} is a desktop selector", api::describe_selector(selector)));
}

// ---- descriptions ----------------------------------------------------------------

boost::asio::awaitable<Result<json, run::OpError>> describe(const Page& page, std::string_view object_id,
                                                            const SecretValues& secrets) {
  // The page sends enough beyond the cut for a secret that starts before it
  // to be found whole.
  const std::size_t fetch = kDescribeTextLimit + 2 * qn::mask_reach(secrets);
  // The number becomes the script's `limit`. With a text limit of 200 and a reach of 30, for
  // instance, the page would send up to 200 + 2 * 30 = 260 characters.
  std::vector<json> arguments{json(fetch)};
  auto described = co_await call_function_on(page, object_id, DESCRIBE_FUNCTION, std::move(arguments));
  // Tag and text are essential, so this failure ends the description; the accessibility query
  // below is treated more leniently.
  if (!described) co_return described.error();

  json params = json::object();
  params["objectId"] = object_id;
  // Without relatives the answer is about this node alone, which is why only the first entry is
  // read below.
  params["fetchRelatives"] = false;
  // The result is not checked for an error on purpose of the flow below: if the call fails, role
  // and name simply stay null and the description is still returned with its tag and text.
  auto ax = co_await call(page, "Accessibility.getPartialAXTree"sv, std::move(params));
  json role = nullptr;
  json name = nullptr;
  if (ax && ax->is_object()) {
    auto nodes = ax->find("nodes");
    if (nodes != ax->end() && nodes->is_array() && !nodes->empty()) {
      const json& first = nodes->front();
      const json::json_pointer role_at("/role/value");
      const json::json_pointer name_at("/name/value");
      // The contains test with a JSON pointer comes first because `at` throws for a missing path.
      // A node that has a role but no name therefore gives a role and a null name.
      if (first.is_object() && first.contains(role_at)) role = first.at(role_at);
      if (first.is_object() && first.contains(name_at)) name = first.at(name_at);
    }
  }

  // Both stay empty if the script's answer is not an object or a field is not a string, so the
  // result keeps its shape.
  std::string tag;
  std::string text;
  if (described->is_object()) {
    if (auto it = described->find("tag"); it != described->end() && it->is_string()) tag = it->get<std::string>();
    // True when the page cut the text at the fetch length. It is handed to mask_then_cut, since
    // the received text alone does not show that the element held more.
    const bool more = described->value("more", false);
    if (auto it = described->find("text"); it != described->end() && it->is_string())
      text = qn::mask_then_cut(secrets, it->get_ref<const std::string&>(), kDescribeTextLimit, more);
  }
  // All four keys are present in every result: a missing tag or text is an empty string, a missing
  // role or name is null.
  json out = json::object();
  out["tag"] = std::move(tag);
  out["role"] = std::move(role);
  out["name"] = std::move(name);
  out["text"] = std::move(text);
  co_return detail::json_ok(std::move(out));
}

}  // namespace qn::page
