// The peer of the journey benchmark (scripts/bench-journey): the sign-in
// journey of examples/login.journey.toml written for Playwright, on the same
// Chromium. Run by the benchmark only:
//   node journey_peer.mjs <folder holding node_modules/playwright-core> <start url> <password> <chromium>
import { createRequire } from 'node:module';
import path from 'node:path';

const [folder, startUrl, password, chromium] = process.argv.slice(2);
const require = createRequire(path.join(folder, 'package.json'));
const { chromium: launcher } = require('playwright-core');

const args = process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [];
const browser = await launcher.launch({ executablePath: chromium, headless: true, args });
try {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  await page.goto(startUrl);
  // open sign-in page
  await page.getByRole('heading', { name: 'Sign in' }).waitFor();
  // sign in
  await page.getByRole('textbox', { name: 'User' }).fill('demo');
  await page.locator('#password').fill(password);
  await page.getByRole('button', { name: 'Sign in' }).click();
  // account page
  await page.getByText('Welcome, demo').waitFor();
  const greeting = await page.locator('#greeting').innerText();
  if (greeting !== 'Welcome, demo') throw new Error('the greeting should name the user, not: ' + greeting);
  const orders = await page.locator('#orders').innerText();
  if (!orders.includes('Blue mug')) throw new Error('the recent orders should list the blue mug');
  console.log('greeting:', greeting);
} finally {
  await browser.close();
}
