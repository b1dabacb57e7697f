// layoutFaults runs inside a loaded page and returns what a visitor would see as broken at
// the current viewport width, one line per fault:
//
//   - the page scrolls sideways;
//   - a code element in a table cell or in the landing page's build chain is broken over
//     two lines (a file name or template delimiter split in half);
//   - a block, its shadow included, reaches past the content box of its parent, so that
//     it no longer lines up with the blocks around it or runs off the column;
//   - a craft card's title starts or ends a line with its middle-dot separator;
//   - a box that scrolls sideways cannot be reached from the keyboard or has no name.
//
// Whatever sits inside a scrolling box (a code block, a table region) may be as wide as it
// likes: the box scrolls, the page does not. The function is passed to the browser as
// source, so it must not use anything from outside its own body.
export function layoutFaults() {
  const faults = [];
  const slack = 0.5;  // sub-pixel rounding

  const describe = (el) => {
    let name = el.tagName.toLowerCase();
    if (el.id) name += `#${el.id}`;
    if (el.classList.length) name += `.${[...el.classList].join('.')}`;
    const text = el.textContent.replace(/\s+/g, ' ').trim();
    return text ? `${name} "${text.length > 40 ? text.slice(0, 40) + '…' : text}"` : name;
  };
  // A box clips what overflows it sideways; a scrolling box also lets the reader scroll.
  const clips = (el) => getComputedStyle(el).overflowX !== 'visible';
  const scrolls = (el) => ['auto', 'scroll'].includes(getComputedStyle(el).overflowX);
  const insideClip = (el) => {
    for (let p = el.parentElement; p && p !== document.body; p = p.parentElement) {
      if (clips(p)) return true;
    }
    return false;
  };

  const root = document.documentElement;
  if (root.scrollWidth > root.clientWidth) {
    faults.push(`page scrolls sideways: ${root.scrollWidth} px of content ` +
                `in ${root.clientWidth} px`);
  }

  // textLines lists the lines that the text inside el occupies, each as the characters
  // drawn on it, in order.
  const textLines = (el) => {
    const lines = [];
    let last = null;
    const walker = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    const range = document.createRange();
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      for (let i = 0; i < node.data.length; i++) {
        range.setStart(node, i);
        range.setEnd(node, i + 1);
        const rect = [...range.getClientRects()].find((r) => r.width > 0);
        if (!rect) continue;  // collapsed white space, or not rendered
        if (!last || rect.top >= last.bottom - slack) {
          last = { bottom: rect.bottom, chars: '' };
          lines.push(last);
        }
        last.bottom = Math.max(last.bottom, rect.bottom);
        last.chars += node.data[i];
      }
    }
    return lines;
  };

  for (const code of document.querySelectorAll('td code, th code, .build-chain code')) {
    const lines = textLines(code);
    if (lines.length > 1) {
      faults.push(`${describe(code)} breaks over ${lines.length} lines: ` +
                  lines.map((l) => JSON.stringify(l.chars)).join(' / '));
    }
  }

  for (const el of document.querySelectorAll('.craft-grid h3')) {
    for (const line of textLines(el)) {
      const drawn = line.chars.trim();
      if (drawn.startsWith('\u00b7') || drawn.endsWith('\u00b7')) {
        faults.push(`${describe(el)} has a line that starts or ends with its separator: ` +
                    JSON.stringify(drawn));
      }
    }
  }

  // shadowReach gives how far the outer box shadows of el reach past its border box on the
  // left and on the right.
  const shadowReach = (el) => {
    const reach = { left: 0, right: 0 };
    const value = getComputedStyle(el).boxShadow;
    if (value === 'none') return reach;
    for (const shadow of value.split(/,(?![^(]*\))/)) {
      if (/\binset\b/.test(shadow)) continue;
      const lengths = shadow.replace(/\w+\([^)]*\)/g, '').match(/-?[\d.]+px/g) || [];
      const [x = 0, , blur = 0, spread = 0] = lengths.map(parseFloat);
      reach.left = Math.max(reach.left, blur + spread - x);
      reach.right = Math.max(reach.right, blur + spread + x);
    }
    return reach;
  };

  // Keyboard users scroll a box by focusing it, or something inside it; a screen reader
  // names the box they landed on.
  const focusable = 'a[href], button, input, select, textarea, [tabindex]';
  for (const el of document.querySelectorAll('body *')) {
    if (!scrolls(el) || el.scrollWidth <= el.clientWidth) continue;
    if (el.tabIndex < 0 && !el.querySelector(focusable)) {
      faults.push(`${describe(el)} scrolls sideways but cannot be focused`);
    } else if (el.tabIndex >= 0 && !el.hasAttribute('aria-label') &&
               !el.hasAttribute('aria-labelledby')) {
      faults.push(`${describe(el)} scrolls sideways and has no accessible name`);
    }
  }

  const reported = [];
  const spilled = [];
  const main = document.querySelector('main');
  for (const el of main ? main.querySelectorAll('*') : []) {
    // Blocks in the flow only: a table's rows and cells are measured as the table.
    const { display, position } = getComputedStyle(el);
    if (['none', 'contents', 'table-row', 'table-cell'].includes(display) ||
        display.startsWith('inline') || position === 'absolute' || position === 'fixed') {
      continue;
    }
    if (insideClip(el)) continue;
    const parent = el.parentElement;
    const ps = getComputedStyle(parent);
    const outer = parent.getBoundingClientRect();
    const left = outer.left + parseFloat(ps.borderLeftWidth) + parseFloat(ps.paddingLeft);
    const right = outer.right - parseFloat(ps.borderRightWidth) - parseFloat(ps.paddingRight);
    const box = el.getBoundingClientRect();
    if (box.width === 0 && box.height === 0) continue;
    const reach = shadowReach(el);
    const over = Math.max(box.right + reach.right - right, left - (box.left - reach.left));
    if (over > slack) {
      faults.push(`${describe(el)} reaches ${over.toFixed(1)} px past its column ` +
                  `(${describe(parent)})`);
      reported.push(el);
    }
    // Content that spills out of a box that does not scroll, such as a word too long for
    // its card, shows up as a scroll width larger than the box.
    if (!clips(el) && el.clientWidth > 0 && el.scrollWidth > el.clientWidth + 1) spilled.push(el);
  }
  // A spill is reported where it starts: not on the boxes around it, nor around a block
  // already reported for reaching past its column.
  const culprits = [...reported, ...spilled];
  for (const el of spilled) {
    if (culprits.some((other) => other !== el && el.contains(other))) continue;
    faults.push(`${describe(el)} has content ${el.scrollWidth - el.clientWidth} px ` +
                'wider than itself');
  }
  return faults;
}
