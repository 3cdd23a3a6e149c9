// What a person at the keyboard sees of the focus: where it is, whether it
// lies inside the window and whether anything is drawn over it; and the
// phone the narrow-screen tests hold, and a laptop's window.

export const PHONE = { viewport: { width: 390, height: 844 }, isMobile: true, hasTouch: true, deviceScaleFactor: 3 };
export const LAPTOP = { viewport: { width: 1366, height: 768 } };

// Where the focus is: its text, role and state, whether it lies inside the
// window, and whether it is on top at its centre (nothing drawn over it).
export function focusSeen(page) {
  return page.evaluate(() => {
    const element = document.activeElement;
    const box = element.getBoundingClientRect();
    const hit = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
    return {
      element: element === document.body ? 'body' : element.tagName.toLowerCase(),
      text: (element.getAttribute('aria-label') || element.textContent).trim().slice(0, 40),
      role: element.getAttribute('role'),
      checked: element.getAttribute('aria-checked'),
      expanded: element.getAttribute('aria-expanded'),
      inView: box.height > 0 && box.top >= 0 && box.left >= 0 &&
        box.bottom <= window.innerHeight && box.right <= window.innerWidth,
      onTop: !!hit && (hit === element || element.contains(hit)),
      at: `${Math.round(box.top)}-${Math.round(box.bottom)} of ${window.innerHeight}`,
      under: hit && hit !== element && !element.contains(hit) ? `${hit.tagName}.${hit.className}`.slice(0, 60) : null,
    };
  });
}

// A fault when the focused element is out of the window or under another.
export function inSight(seen, what) {
  if (seen.element === 'body') return `${what}: the focus is on the body`;
  if (!seen.inView) return `${what} "${seen.text}" is out of the window at y ${seen.at}`;
  if (!seen.onTop) return `${what} "${seen.text}" lies under ${seen.under}`;
  return null;
}
