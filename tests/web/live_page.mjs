// Reads the live page of a headless run in the system headless Chromium: it loads, its figures advance
// between two reads a few seconds apart, it survives a reload, and it asks nothing of any other server.
// Usage: node live_page.mjs URL [CHROMIUM]. Prints what it read as JSON; exits 1 with the reason on a fault.
import { chromium } from "playwright-core";

const [url, executablePath = "/usr/bin/chromium"] = process.argv.slice(2);
const origin = new URL(url).origin;
const faults = [];
const outside = [];

// The figures the page shows: how far the run is, which snapshot, and what the report holds.
async function read(page) {
  return page.evaluate(() => ({
    seq: Number(document.body.dataset.seq),
    elapsed: Number(document.getElementById("live-elapsed")?.textContent),
    state: document.getElementById("live-state")?.textContent,
    tables: [...document.querySelectorAll("#report table")].map((t) => t.id),
    charts: document.querySelectorAll("#report figure.chart svg").length,
    duration: [...document.querySelectorAll("#settings tr")]
      .map((r) => r.textContent)
      .find((t) => t.startsWith("duration")),
    mosaicWidth: document.getElementById("live-mosaic")?.naturalWidth ?? 0,
  }));
}

async function waitForAdvance(page, before, what) {
  const deadline = Date.now() + 8000;
  for (;;) {
    const now = await read(page);
    if (now.seq > before.seq && now.elapsed > before.elapsed && now.duration !== before.duration) return now;
    if (Date.now() > deadline) {
      faults.push(what + ": the figures did not advance: " + JSON.stringify({ before, now }));
      return now;
    }
    await page.waitForTimeout(250);
  }
}

const browser = await chromium.launch({ executablePath, args: ["--no-sandbox"] });
const result = {};
try {
  const page = await browser.newPage();
  page.on("request", (request) => {
    if (!request.url().startsWith(origin + "/") && !request.url().startsWith("data:")) outside.push(request.url());
  });
  page.on("pageerror", (error) => faults.push("script error: " + error.message));
  page.on("console", (message) => {
    if (message.type() === "error") faults.push("console: " + message.text());
  });
  // The run may still be starting: the page then refreshes itself until the report is there.
  await page.goto(url);
  await page.waitForSelector("#live-elapsed", { timeout: 15000 });
  result.first = await read(page);
  result.second = await waitForAdvance(page, result.first, "first load");
  await page.waitForFunction(() => document.getElementById("live-mosaic").naturalWidth > 0, null, { timeout: 8000 })
    .catch(() => faults.push("the mosaic never showed"));
  await page.reload();
  await page.waitForSelector("#live-elapsed", { timeout: 15000 });
  result.reloaded = await read(page);
  if (result.reloaded.seq < result.second.seq) faults.push("the reload went back to an older snapshot");
  result.afterReload = await waitForAdvance(page, result.reloaded, "after the reload");
  for (const table of ["settings", "phones", "phases"])
    if (!result.afterReload.tables.includes(table)) faults.push("no " + table + " table");
  if (result.afterReload.charts < 3) faults.push("only " + result.afterReload.charts + " charts");
} catch (error) {
  faults.push(String(error));
} finally {
  await browser.close();
}
if (outside.length) faults.push("requests to other servers: " + outside.join(" "));
result.faults = faults;
console.log(JSON.stringify(result));
process.exit(faults.length ? 1 : 0);
