// Usage: node drive.js PLAN.json
//
// Opens a page in Debian's Chromium, headless, does what the plan says and
// prints what it saw as JSON: the console's messages, every request the page
// made, the dialogs it opened, the page's uncaught errors, how long it took to
// load and paint, and the result of each step. The tests judge the result;
// this script only drives the browser.
//
// The plan: {"page": FILE, "javascript": true, "width": 1280, "height": 900,
//            "steps": [{"eval": EXPRESSION} | {"click": SELECTOR} |
//                      {"type": [SELECTOR, TEXT]} | {"hover": SELECTOR} |
//                      {"screenshot": FILE, "fullPage": false} | {"accessible": true} |
//                      {"media": "print" | "screen"}]}
// An "eval" step gives the expression's value (JSON); "accessible" gives what
// the page shows a reader, its accessibility tree as [role, name, depth]
// rows, which needs no script in the page (with scripts off, "eval" cannot
// run); the others give null.
//
// The browser gets a new, empty profile that is removed at the end, and the
// switches that keep it from any network of its own (updates, sync, field
// trials); it talks to this script over a pipe, not a port.
"use strict";

const fs = require("fs");
const os = require("os");
const path = require("path");
const url = require("url");
const puppeteer = require("puppeteer-core");

const BROWSER = process.env.VELLASTRON_CHROMIUM || "/usr/bin/chromium";
const SWITCHES = [
  "--headless",
  "--no-sandbox",
  "--disable-gpu",
  "--disable-quic",
  "--no-first-run",
  "--disable-background-networking",
  "--disable-component-update",
  "--disable-sync",
  "--disable-default-apps",
  "--disable-extensions",
  "--disable-domain-reliability",
  "--metrics-recording-only",
  "--no-default-browser-check",
];

async function main(planPath) {
  const plan = JSON.parse(fs.readFileSync(planPath, "utf8"));
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "vellastron-chromium-"));
  const seen = { console: [], requests: [], dialogs: [], errors: [], results: [] };
  let browser;
  try {
    browser = await puppeteer.launch({
      executablePath: BROWSER,
      headless: true,
      pipe: true,
      userDataDir: profile,
      args: SWITCHES,
      defaultViewport: { width: plan.width || 1280, height: plan.height || 900 },
      timeout: 60000,
    });
    const page = await browser.newPage();
    await page.setJavaScriptEnabled(plan.javascript !== false);
    page.on("console", (message) => {
      seen.console.push({ type: message.type(), text: message.text() });
    });
    page.on("request", (request) => seen.requests.push(request.url()));
    page.on("pageerror", (error) => seen.errors.push(String(error)));
    page.on("dialog", async (dialog) => {
      seen.dialogs.push({ type: dialog.type(), message: dialog.message() });
      await dialog.dismiss();
    });
    const address = url.pathToFileURL(path.resolve(plan.page)).href;
    seen.page = address;
    const started = Date.now();
    await page.goto(address, { waitUntil: "load", timeout: 60000 });
    // Two frames: the page has been laid out and painted (with scripts off
    // the load event is as far as one can tell).
    if (plan.javascript !== false) {
      await page.evaluate(() => new Promise((done) => {
        requestAnimationFrame(() => requestAnimationFrame(done));
      }));
    }
    seen.load_milliseconds = Date.now() - started;
    for (const step of plan.steps || []) {
      if ("eval" in step) {
        seen.results.push(await page.evaluate(step.eval));
        continue;
      }
      if ("accessible" in step) {
        const rows = [];
        const walk = (node, depth) => {
          rows.push([node.role, node.name || "", depth]);
          (node.children || []).forEach((child) => walk(child, depth + 1));
        };
        walk(await page.accessibility.snapshot({ interestingOnly: false }), 0);
        seen.results.push(rows);
        continue;
      }
      if ("click" in step) {
        await page.click(step.click);
      } else if ("type" in step) {
        await page.type(step.type[0], step.type[1]);
      } else if ("media" in step) {
        await page.emulateMediaType(step.media);
      } else if ("hover" in step) {
        await page.hover(step.hover);
      } else if ("screenshot" in step) {
        await page.screenshot({ path: step.screenshot, fullPage: !!step.fullPage });
      } else {
        throw new Error("unknown step " + JSON.stringify(step));
      }
      seen.results.push(null);
    }
  } finally {
    if (browser) {
      await browser.close();
    }
    fs.rmSync(profile, { recursive: true, force: true });
  }
  process.stdout.write(JSON.stringify(seen) + "\n");
}

main(process.argv[2]).catch((error) => {
  process.stderr.write(String(error && error.stack || error) + "\n");
  process.exit(1);
});
