// What a screen reader is told of an element, read from Chromium's own
// accessibility tree over the DevTools protocol: its role, its name, its
// value, and the text of its subtree (what "reading the cell" says). axe
// does not see this: it ignores what style sheets draw (an icon font's
// glyph, read out as a private-use character).

const HIDDEN = ['notRendered', 'notVisible', 'ariaHiddenElement', 'ariaHiddenSubtree', 'inertElement', 'inertSubtree'];

// One entry {role, name, value, text} per element `selector` finds, in
// document order; {ignored: true} for an element hidden from the tree.
export async function spoken(page, selector) {
  const cdp = await page.context().newCDPSession(page);
  try {
    await cdp.send('DOM.getDocument', { depth: 0 });
    const { nodes } = await cdp.send('Accessibility.getFullAXTree');
    const byId = new Map(nodes.map((n) => [n.nodeId, n]));
    const byDom = new Map(nodes.filter((n) => n.backendDOMNodeId).map((n) => [n.backendDOMNodeId, n]));
    // Left out of what is read: hidden from sight or from the tree. A
    // node the tree leaves out only for being of no interest (a plain span)
    // still passes its children's text on.
    const hidden = (node) => node.ignored && (node.ignoredReasons || []).some((r) => HIDDEN.includes(r.name));
    const text = (node) => {
      if (!node || hidden(node)) return '';
      if (node.role?.value === 'StaticText') return node.ignored ? '' : node.name?.value ?? '';
      return (node.childIds || []).map((id) => text(byId.get(id))).join(' ');
    };
    const count = await page.$$eval(selector, (found) => found.length);
    const entries = [];
    for (let i = 0; i < count; i++) {
      const { result } = await cdp.send('Runtime.evaluate',
        { expression: `document.querySelectorAll(${JSON.stringify(selector)})[${i}]` });
      const { node: dom } = await cdp.send('DOM.describeNode', { objectId: result.objectId });
      const node = byDom.get(dom.backendNodeId);
      if (!node || hidden(node)) {
        entries.push({ ignored: true });
        continue;
      }
      entries.push({
        role: node.role?.value ?? '',
        name: node.name?.value ?? '',
        value: node.value?.value ?? '',
        text: text(node).replace(/\s+/g, ' ').trim(),
      });
    }
    return entries;
  } finally {
    await cdp.detach();
  }
}
