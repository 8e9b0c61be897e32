// Measurement only, put into the page at document start when the program runs
// with VQ_STARTUP_REPORT=1 (the bare reference of bench/ uses the same text):
// the time at which the entry page was first painted with its version. The
// version is looked for in every animation frame; the frame after the one that
// first carried it has been painted. The first contentful paint of the
// paint-timing interface and the navigation's milestones ride along.
(() => {
  const shown = () => {
    const v = document.querySelector('[data-testid=version]');
    return !!v && /\d/.test(v.textContent) && !v.textContent.includes('\u2026');
  };
  const painted = new Promise((resolve) => {
    const frame = () => {
      if (shown()) requestAnimationFrame(() => resolve(Date.now()));
      else requestAnimationFrame(frame);
    };
    requestAnimationFrame(frame);
  });
  window.__vqStartupReport = async () => {
    const at = await painted;
    // The text is taken when the version shows (again, once the pages have
    // mounted over the served entry page and asked for it).
    while (!shown()) await new Promise((r) => setTimeout(r, 5));
    const fcp = performance.getEntriesByType('paint').find((e) => e.name === 'first-contentful-paint');
    const nav = performance.getEntriesByType('navigation')[0];
    const since = (t) => (nav && t ? Math.round(performance.timeOrigin + t) : null);
    return {
      painted_at_ms: at,
      navigation_at_ms: Math.round(performance.timeOrigin),
      response_end_at_ms: since(nav?.responseEnd),
      dom_ready_at_ms: since(nav?.domContentLoadedEventStart),
      fcp_at_ms: fcp ? Math.round(performance.timeOrigin + fcp.startTime) : null,
      title: document.title,
      text: document.body.innerText,
    };
  };
})();
