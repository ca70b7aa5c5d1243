// Steps through the story: one step's section shown at a time, its line of
// code marked, the step and the language kept in the address bar
// (#step=5&lang=zh) and followed when the address changes.
"use strict";
const steps = [...document.querySelectorAll("section.step")];
const written = [...document.querySelectorAll("#written li")];
let current = 0;

function where() {
  const found = {};
  for (const part of location.hash.replace(/^#/, "").split("&")) {
    const [key, value] = part.split("=");
    if (key) found[key] = value;
  }
  return found;
}

function language() {
  return document.documentElement.lang === "zh-CN" ? "zh" : "en";
}

function show(index, lang) {
  current = Math.max(0, Math.min(steps.length - 1, index));
  document.documentElement.lang = lang === "zh" ? "zh-CN" : "en";
  steps.forEach((section, i) => { section.hidden = i !== current; });
  const step = steps[current];
  for (const line of document.querySelectorAll(".file .line")) {
    const here = line.dataset.source === step.dataset.source;
    line.classList.toggle("current", here);
    if (here) line.setAttribute("aria-current", "step");
    else line.removeAttribute("aria-current");
  }
  for (const file of document.querySelectorAll(".file")) {
    const line = file.querySelector(".line.current");
    file.classList.toggle("current-file", line !== null);
    // Where the file scrolls (narrow screens), keep its line in view.
    const pre = file.querySelector("pre");
    if (line && pre.scrollHeight > pre.clientHeight) {
      pre.scrollTop = line.offsetTop - (pre.clientHeight - line.offsetHeight) / 2;
    }
  }
  const shown = Number(step.dataset.written);
  written.forEach((item, i) => { item.hidden = i >= shown; });
  const zh = lang === "zh";
  document.getElementById("counter").textContent = zh
      ? `第 ${current + 1} 步，共 ${steps.length} 步`
      : `step ${current + 1} of ${steps.length}`;
  document.getElementById("back").disabled = current === 0;
  document.getElementById("next").disabled = current === steps.length - 1;
  document.getElementById("language").textContent = zh ? "English" : "中文";
  document.getElementById("language").lang = zh ? "en" : "zh-CN";
  document.title = document.querySelector(`h1 .${lang}`).textContent;
  for (const picture of document.querySelectorAll(".picture")) {
    picture.setAttribute("aria-label", zh
        ? "这一步的图（下面的表格写着同样的内容）"
        : "the step's picture (the table below says the same)");
  }
  // Said to screen readers as the step changes.
  document.getElementById("announce").textContent =
      step.querySelector(`.caption .${lang}`).dataset.said;
  keepInView(step);
  const address = `#step=${current + 1}&lang=${lang}`;
  if (location.hash !== address) history.replaceState(null, "", address);
}

// What the step made or changed is scrolled into the picture's pane, and the
// pane's part that holds it into the window, as little as it takes.
function keepInView(step) {
  const pane = [...step.querySelectorAll(".picture")]
      .find((p) => p.getClientRects().length);
  if (!pane) return;
  const box = (selector) => {
    const rects = [...pane.querySelectorAll(selector)]
        .filter((g) => g.getClientRects().length)
        .flatMap((g) => [...g.querySelectorAll("rect, polygon")])
        .map((e) => e.getBoundingClientRect());
    if (!rects.length) return null;
    return {left: Math.min(...rects.map((r) => r.left)),
            top: Math.min(...rects.map((r) => r.top)),
            right: Math.max(...rects.map((r) => r.right)),
            bottom: Math.max(...rects.map((r) => r.bottom))};
  };
  // Where what the step made and changed is taller than the pane, what it
  // made comes first.
  const around = () => {
    const all = box("g.box.new, g.box.changed");
    if (!all || all.bottom - all.top <= pane.clientHeight) return all;
    return box("g.box.new") || all;
  };
  const shift = (low, high, from, to) => {
    // How far to scroll so that low..high lies within from..to, the start
    // first where it cannot all.
    if (high > to) return Math.min(high - to + 4, low - from - 4);
    if (low < from) return low - from - 4;
    return 0;
  };
  let marked = around();
  const outer = pane.getBoundingClientRect();
  const left = outer.left + pane.clientLeft, top = outer.top + pane.clientTop;
  if (marked) {
    pane.scrollLeft += shift(marked.left, marked.right, left,
                             left + pane.clientWidth);
    pane.scrollTop += shift(marked.top, marked.bottom, top,
                            top + pane.clientHeight);
  }
  // Beside the code, a pane that fits the window is held whole in it, the
  // same at every step whatever it marks (a step that marks nothing too),
  // so that what lives on stays put on the screen; otherwise the window
  // follows what the step marked.
  const whole = wide.matches && outer.height <= window.innerHeight;
  marked = whole ? pane.getBoundingClientRect() : around();
  if (!marked) return;
  const down = shift(marked.top, marked.bottom, 0, window.innerHeight);
  if (down) window.scrollBy(0, down);
}

const wide = window.matchMedia("(min-width: 901px)");

function go(index) { show(index, language()); }

// What the address bar does not say well stays as it is.
function follow() {
  const asked = where();
  const number = Number(asked.step);
  show(Number.isInteger(number) && number > 0 && number <= steps.length
           ? number - 1 : current,
       asked.lang === "zh" || asked.lang === "en" ? asked.lang : language());
}

document.getElementById("back").addEventListener("click", () => go(current - 1));
document.getElementById("next").addEventListener("click", () => go(current + 1));
document.getElementById("language").addEventListener("click",
    () => show(current, language() === "zh" ? "en" : "zh"));
document.addEventListener("keydown", (event) => {
  if (event.altKey || event.ctrlKey || event.metaKey) return;
  // Inside a box that scrolls, the keys scroll it.
  if (event.target.closest &&
      event.target.closest(".picture, .file pre, .facts-scroll")) return;
  const to = {ArrowRight: current + 1, ArrowLeft: current - 1, Home: 0,
              End: steps.length - 1}[event.key];
  if (to !== undefined) { event.preventDefault(); go(to); }
});
window.addEventListener("hashchange", follow);
follow();
