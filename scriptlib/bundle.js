#!/usr/bin/env node
// Builds the eight preloaded libraries as standalone ES5 bundles and a C++ source that embeds them.
//
//   node bundle.js <out-dir> <generated.cc>
//
// Per library: browserify --standalone <global> (UMD wrapper; the runtime has no module system and
// no window/global/self, so the wrapper assigns to the global object), Babel to ES5 with console
// calls removed, a wrapper function keeping Babel's helpers local, non-ASCII escaped to \uXXXX,
// then minified by esbuild with an ES5 target. Pure ASCII bundles let V8 use one-byte external
// strings shared by every isolate.
'use strict';
const fs = require('fs');
const path = require('path');

const here = __dirname;
const outDir = path.resolve(process.argv[2] || path.join(here, 'out'));
const ccFile = process.argv[3] ? path.resolve(process.argv[3]) : null;
const nm = (p) => path.join(here, 'node_modules', p);

// Load order, entry file, global name, browserify extras.
// bcd and buffer use the runtime's own Buffer: keep browserify from inserting its buffer shim
const noBufferShim = { insertGlobalVars: { Buffer: undefined } };
const LIBS = [
  { file: 'packages/bcd.js', entry: nm('bcd/index.js'), global: 'bcd', opts: noBufferShim },
  { file: 'packages/buffer.js', entry: nm('buffer/index.js'), global: 'Buffer', opts: noBufferShim },
  { file: 'packages/lodash.js', entry: nm('lodash/lodash.js'), global: 'lodash' },
  { file: 'packages/crypto-js.js', entry: nm('crypto-js/index.js'), global: 'cryptoJs' },
  { file: 'packages/moment.js', entry: nm('moment/moment.js'), global: 'moment' },
  // sax requires 'stream' inside try/catch and falls back without it; leaving it out saves ~120 KB
  { file: 'packages/xml-js.js', entry: nm('xml-js/lib/index.js'), global: 'xmlJs', exclude: ['stream'] },
  // the package's main is a directory without index.js
  { file: 'packages/formulajs.js', entry: nm('@formulajs/formulajs/lib/cjs/index.cjs'), global: 'formulajsformulajs' },
  { file: 'packages/iconv-lite.js', entry: nm('iconv-lite/lib/index.js'), global: 'iconvLite' },
];

function browserifyOne(lib) {
  const browserify = require(nm('browserify'));
  return new Promise((resolve, reject) => {
    const b = browserify(lib.entry, Object.assign({ standalone: lib.global }, lib.opts || {}));
    for (const i of lib.exclude || []) b.exclude(i);
    b.bundle((err, buf) => (err ? reject(err) : resolve(buf.toString('utf8'))));
  });
}

// Babel plugin: drops console.* call statements.
function removeConsole({ types: t }) {
  return {
    visitor: {
      CallExpression(p) {
        const callee = p.node.callee;
        if (t.isMemberExpression(callee) && t.isIdentifier(callee.object, { name: 'console' })) {
          if (p.parentPath.isExpressionStatement()) p.parentPath.remove();
          else p.replaceWith(t.unaryExpression('void', t.numericLiteral(0)));
        }
      },
    },
  };
}

function toEs5(code) {
  const babel = require(nm('@babel/core'));
  const out = babel.transformSync(code, {
    babelrc: false,
    configFile: false,
    sourceType: 'script',
    compact: false,
    comments: false,
    presets: [[nm('@babel/preset-env'), { targets: { ie: '11' }, modules: false }]],
    plugins: [removeConsole],
  });
  return out.code;
}

function asciiOnly(code) {
  let s = '';
  for (const ch of code) {
    const cp = ch.codePointAt(0);
    if (cp < 0x80) { s += ch; continue; }
    // outside the BMP: a surrogate pair, each escaped
    const units = cp > 0xffff ? [0xd800 + ((cp - 0x10000) >> 10), 0xdc00 + ((cp - 0x10000) & 0x3ff)] : [cp];
    for (const u of units) s += '\\u' + u.toString(16).padStart(4, '0');
  }
  return s;
}

function minify(code) {
  const esbuild = require(nm('esbuild'));
  return esbuild.transformSync(code, { minify: true, target: 'es5', charset: 'ascii', legalComments: 'none' }).code;
}

// The function a library is compiled as: the module-system and global-object names its wrapper
// probes are parameters, so the runtime decides what the library sees whatever its script
// defined (undefined, and as `self` the object the wrapper is to assign the library to).
const FN_HEAD = '(function(exports,module,define,window,global,self,require,globalThis){';
const FN_TAIL = '\n})';

function cString(text) {
  // chunks keep lines short; only \ " and newlines need escaping in pure ASCII input
  const parts = [];
  const CH = 16000;
  for (let i = 0; i < text.length; i += CH) {
    const chunk = text.slice(i, i + CH);
    parts.push('"' + chunk.replace(/\\/g, '\\\\').replace(/"/g, '\\"').replace(/\r/g, '\\r')
      .replace(/\n/g, '\\n').replace(/\t/g, '\\t').replace(/\?\?/g, '?\\?') + '"');
  }
  return parts.length ? parts.join('\n') : '""';
}

async function main() {
  fs.mkdirSync(path.join(outDir, 'packages'), { recursive: true });
  const files = [];
  for (const lib of LIBS) {
    const raw = await browserifyOne(lib);
    const wrapped = '(function(){' + toEs5(raw) + '\n}).call(this);\n';
    const code = minify(asciiOnly(wrapped));
    if (!/^[\x00-\x7f]*$/.test(code)) throw new Error(lib.file + ': non-ASCII left after escaping');
    fs.writeFileSync(path.join(outDir, lib.file), code);
    files.push({ name: lib.file, text: code, load: true });
  }
  // Carried along for reference, never loaded.
  for (const f of ['package.json', 'package-lock.json', 'bundle.js']) {
    files.push({ name: f, text: asciiOnly(fs.readFileSync(path.join(here, f), 'utf8')), load: false });
  }
  if (!ccFile) return;
  let cc = '// Generated by scriptlib/bundle.js at build time. Do not edit.\n';
  cc += '#include "script/embedded_files.h"\n\nnamespace tcd::script {\nnamespace {\n';
  // A library is stored inside a function of the names its wrapper probes, so the runtime can
  // compile it with those hidden without a copy; the file's own text is the middle part.
  files.forEach((f, i) => {
    const text = f.load ? FN_HEAD + f.text + FN_TAIL : f.text;
    cc += `const char kFile${i}[] =\n${cString(text)};\n`;
  });
  cc += '}  // namespace\n\nconst std::vector<EmbeddedFile>& EmbeddedFiles() {\n';
  cc += '  static const std::vector<EmbeddedFile> files = {\n';
  files.forEach((f, i) => {
    const all = `std::string_view(kFile${i}, sizeof(kFile${i}) - 1)`;
    if (f.load) {
      const text = `${all}.substr(${FN_HEAD.length}, ${f.text.length})`;
      cc += `      {"${f.name}", ${text}, true, ${all}},\n`;
    } else {
      cc += `      {"${f.name}", ${all}, false, {}},\n`;
    }
  });
  cc += '  };\n  return files;\n}\n\n}  // namespace tcd::script\n';
  fs.mkdirSync(path.dirname(ccFile), { recursive: true });
  const tmp = ccFile + '.tmp';
  fs.writeFileSync(tmp, cc);
  fs.renameSync(tmp, ccFile);
}

main().catch((e) => {
  process.stderr.write('bundle: ' + (e && e.stack ? e.stack : e) + '\n');
  process.exit(1);
});
