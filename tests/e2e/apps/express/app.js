// An Express 5 application that answers every request with what it read, as JSON: req.query,
// a JSON body (body-parser, application/json and application/*+json), a url-encoded body
// (body-parser) and multipart text values and file names (multer). The port it listens on is
// written to standard output.
'use strict';
const express = require('express');
const bodyParser = require('body-parser');
const multer = require('multer');

const app = express();
const upload = multer({ storage: multer.memoryStorage() });

app.use(bodyParser.json({ type: ['application/json', 'application/*+json'] }));
app.use(bodyParser.urlencoded({ extended: true }));
app.use(upload.any());

function pairs(values, prefix) {
  const out = [];
  for (const [k, v] of Object.entries(values || {})) {
    const name = prefix ? `${prefix}[${k}]` : k;
    if (v !== null && typeof v === 'object') out.push(...pairs(v, name));
    else out.push([name, String(v)]);
  }
  return out;
}

function report(req, res, errors) {
  const json = [];
  const form = [];
  const body = req.body;
  if (req.is('json', 'application/*+json') && body && typeof body === 'object' &&
      !Array.isArray(body)) {
    for (const [k, v] of Object.entries(body)) json.push([k, typeof v === 'string' ? v : typeof v]);
  } else if (body && typeof body === 'object') {
    form.push(...pairs(body));
  }
  res.json({ app: 'express', query: pairs(req.query), json, form,
             files: (req.files || []).map((f) => f.originalname), errors });
}

app.all('/{*path}', (req, res) => report(req, res, []));
// A body the parsers refused: the application read nothing from it.
app.use((err, req, res, next) => {
  req.body = undefined;
  req.files = undefined;
  report(req, res, [String(err.message || err)]);
});

const server = app.listen(0, '127.0.0.1', () => {
  process.stdout.write(`${server.address().port}\n`);
});
