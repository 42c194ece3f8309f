// A static server for the page on loopback, sending the content-security policy that the
// application's window sends with its document.
import {readFile} from 'node:fs/promises';
import {createServer} from 'node:http';
import path from 'node:path';
import {fileURLToPath} from 'node:url';

export const CONTENT_SECURITY_POLICY = `default-src 'self'; style-src 'self' 'unsafe-inline'; ` +
    `script-src 'self'; connect-src 'self' ws: wss: http: https:;`;

export const UI_ROOT = fileURLToPath(new URL('../../ui/', import.meta.url));

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
};

// Resolves with { url, close() } once listening on an ephemeral port of 127.0.0.1.
export function startServer(root = UI_ROOT) {
  const server = createServer(async (req, res) => {
    const {pathname} = new URL(req.url, 'http://127.0.0.1');
    // The browser asks for an icon on its own; answering it keeps the page's console clean.
    if (pathname === '/favicon.ico') {
      res.writeHead(204).end();
      return;
    }
    const relative = pathname === '/' ? 'index.html' : decodeURIComponent(pathname).slice(1);
    const file = path.resolve(root, relative);
    const type = TYPES[path.extname(file)];
    if (!file.startsWith(root) || !type) {
      res.writeHead(404).end();
      return;
    }
    try {
      const body = await readFile(file);
      res.writeHead(200, {
        'Content-Type': type,
        'Content-Security-Policy': CONTENT_SECURITY_POLICY,
        'Cache-Control': 'no-store',
      });
      res.end(body);
    } catch {
      res.writeHead(404).end();
    }
  });
  return new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const {port} = server.address();
      resolve({
        url: `http://127.0.0.1:${port}`,
        close: () => new Promise((done) => server.close(done)),
      });
    });
  });
}
