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

// A desktop window of the width the focus and naming checks hold to.
export const DESKTOP = { viewport: { width: 1280, height: 800 } };

// How the focused element is drawn, and how it is drawn once the focus has
// left it (it is focused again afterwards): its ring (an outline at least 2 px wide, or a box shadow, whose
// colour is not transparent), its text and fill colours, and the surface
// behind it as one colour (null where a gradient or image lies under it,
// whose colour has no single value).
export async function focusDrawing(page) {
  const element = await page.evaluateHandle(() => document.activeElement);
  const look = () => element.evaluate(async (focused) => {
    // A button's colours and ring may still be moving to their focused
    // (or unfocused) values.
    await Promise.all(focused.getAnimations().map((a) => a.finished.catch(() => {})));
    const rgba = (text) => {
      const [r, g, b, a = 1] = (text.match(/[\d.]+/g) || []).map(Number);
      return { r, g, b, a };
    };
    const over = (top, under) => ({
      r: top.r * top.a + under.r * (1 - top.a), g: top.g * top.a + under.g * (1 - top.a),
      b: top.b * top.a + under.b * (1 - top.a), a: 1,
    });
    // The ancestors' fills laid one over the other from the page down.
    const surface = (from) => {
      const layers = [];
      for (let node = from; node; node = node.parentElement) {
        const style = getComputedStyle(node);
        if (style.backgroundImage !== 'none') return null;
        layers.unshift(rgba(style.backgroundColor));
      }
      return layers.reduce((under, top) => over(top, under), { r: 255, g: 255, b: 255, a: 1 });
    };
    const style = getComputedStyle(focused);
    const outline = style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 2 &&
      rgba(style.outlineColor).a > 0.5 ? rgba(style.outlineColor) : null;
    const shadow = style.boxShadow !== 'none' && !/rgba\([^)]*, 0\)/.test(style.boxShadow) ? style.boxShadow : null;
    return {
      ring: outline ? `outline ${style.outlineWidth} ${style.outlineColor}` : shadow && `shadow ${shadow}`,
      ringColour: outline || (shadow ? rgba(shadow) : null),
      text: rgba(style.color),
      fill: style.backgroundImage === 'none' ? surface(focused) : null,
      behind: surface(focused.parentElement),
      colours: `${style.color} on ${style.backgroundColor} ${style.backgroundImage}`,
    };
  });
  const focused = await look();
  await element.evaluate((e) => e.blur());
  const unfocused = await look();
  // Back where it was, so that the next Tab goes on from it.
  await element.evaluate((e) => e.focus({ preventScroll: true }));
  await element.dispose();
  return { focused, unfocused };
}

// The WCAG contrast ratio of two colours {r, g, b}.
export function contrast(a, b) {
  const luminance = ({ r, g, b: blue }) => {
    const [R, G, B] = [r, g, blue].map((v) => {
      const c = v / 255;
      return c <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * R + 0.7152 * G + 0.0722 * B;
  };
  const [light, dark] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (light + 0.05) / (dark + 0.05);
}

// A fault when the focus on `what` is not drawn so as to be seen: no ring
// (the focused and unfocused drawings the same but for colours), a ring of
// less than 3:1 against what lies behind, or a label the focus made
// unreadable on its fill (under 4.5:1).
export function focusFault({ focused, unfocused }, what) {
  if (!focused.ring) return `${what}: no focus ring (${focused.colours})`;
  if (focused.ring === unfocused.ring) return `${what}: the ring is there unfocused too (${focused.ring})`;
  if (focused.behind && contrast(focused.ringColour, focused.behind) < 3) {
    return `${what}: the ring ${focused.ring} is under 3:1 against what lies behind`;
  }
  if (focused.fill && contrast(focused.text, focused.fill) < 4.5) {
    return `${what}: the focused label reads ${contrast(focused.text, focused.fill).toFixed(2)}:1 (${focused.colours})`;
  }
  return null;
}

// Presses Tab until `matches` (a function run in the page, given `arg`)
// is true of where the focus is, at most `limit` times; whether it got
// there.
export async function tabTo(page, matches, { arg, limit = 40 } = {}) {
  for (let i = 0; i < limit; i++) {
    await page.keyboard.press('Tab');
    if (await page.evaluate(matches, arg)) return true;
  }
  return false;
}
