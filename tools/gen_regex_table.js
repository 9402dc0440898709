#!/usr/bin/env node
// Regenerates tests/data/regex/corpus.json and tests/data/regex/canonical.txt with node's
// RegExp as the oracle. Run: node tools/gen_regex_table.js (node 20). For a wider local run,
// write a bigger table in place (--seed 7 --count 20000), run the test, then restore the
// committed one with git.
//
// Strings are written with every unit outside printable ASCII (and "%") as "%XXXX", so that lone
// surrogates survive JSON readers that insist on well-formed UTF-16.
'use strict';
const fs = require('fs');
const path = require('path');

// Options (for wider local runs; the committed table uses the defaults):
//   --seed N   random seed          --count N   random patterns of each kind
//   --out DIR  where to write (default tests/data/regex)
const opt = (name, dflt) => {
  const k = process.argv.indexOf('--' + name);
  return k > 0 ? process.argv[k + 1] : dflt;
};
const outDir = opt('out', path.join(__dirname, '..', 'tests', 'data', 'regex'));
const count = Number(opt('count', 1500));

function enc(s) {
  let out = '';
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    if (c >= 0x20 && c < 0x7f && c !== 0x25) out += s[i];
    else out += '%' + c.toString(16).toUpperCase().padStart(4, '0');
  }
  return out;
}

// mulberry32: a small seeded generator, so the table is the same on every run.
function rng(seed) {
  let a = seed >>> 0;
  return () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
}
const rand = rng(Number(opt('seed', 20261216)));
const pick = (xs) => xs[Math.floor(rand() * xs.length)];
const chance = (p) => rand() < p;
const int = (lo, hi) => lo + Math.floor(rand() * (hi - lo + 1));

// node's outcome: the error message, or exec's index and groups for each subject.
function run(pattern, flags, subjects) {
  let re;
  try {
    re = new RegExp(pattern, flags);
  } catch (e) {
    return { error: String(e.message).replace(/^Invalid regular expression: \/.*\/[a-z]*: /s, '') };
  }
  return {
    exec: subjects.map((s) => {
      const m = re.exec(s);
      if (!m) return [enc(s), null];
      return [enc(s), m.index, m.map((g) => (g === undefined ? null : enc(g)))];
    }),
  };
}

// Every case holds node's outcome in "node" and what our engine must give in "expect"; they
// differ only in cases with a "note", where the engine departs from node on purpose.
const entries = [];
const add = (pattern, flags, subjects, expect, note) => {
  const node = run(pattern, flags, subjects);
  const entry = { pattern: enc(pattern), flags, node, expect: expect || node };
  if (note) entry.note = note;
  entries.push(entry);
};

// --- Hard cases of JavaScript semantics -----------------------------------------------------
const hard = [
  ['(a)|b', '', ['b', 'a', 'cb']],
  ['(?:(a)|b)+', '', ['ab', 'ba', 'aab']],            // captures reset per iteration
  ['(z)((a+)?(b+)?(c))*', '', ['zaacbbbcac']],
  ['(a*)*', '', ['b', 'aaa']],
  ['(a*)+', '', ['b']],
  ['(a|ab)(c|bcd)(d*)', '', ['abcd']],
  ['((a)|b)+', '', ['ab', 'ba']],
  ['(?=(a+))a*b\\1', '', ['baaabac']],
  ['(?=(a+))', '', ['baaabac']],
  ['(.*?)a(?!(a+)b\\2c)\\2(.*)', '', ['baaabaac']],
  ['(?<=\\$)\\d+(\\.\\d*)?', '', ['cost $10.53', '$90', '10']],
  ['(?<!\\$)\\d+', '', ['$10 20']],
  ['(?<=(\\d+)(\\d+))$', '', ['1053']],               // lookbehind captures right to left
  ['(?<=\\1(a))b', '', ['aab', 'ab']],
  ['(?<=(?<a>\\w){3})f', '', ['abcdef']],
  ['(?<=a(?=b)b)c', '', ['abc']],
  ['(?<!a|bb)c', '', ['ac', 'bbc', 'bc', 'c']],
  ['(?<year>\\d{4})-(?<month>\\d{2})', '', ['on 2024-05-17']],
  ['(?<q>[\'"]).*?\\k<q>', '', ['say "hi" or \'x\'']],
  ['\\k<a>(?<a>x)', '', ['x', 'xx']],
  ['\\1(a)', '', ['aa', 'a']],
  ['(a\\1)', '', ['aa']],
  ['(?:(a)|\\1b)+', '', ['ab']],
  ['^(?:a|ab)*c', '', ['abababc', 'abac']],
  ['a{2,3}?', '', ['aaaa']],
  ['a{,5}', '', ['a{,5}', 'aaa']],
  ['x{1,2', '', ['x{1,2']],
  ['{', '', ['{']],
  ['}', '', ['}']],
  [']', '', [']']],
  ['a{0}', '', ['a']],
  ['(a){0}\\1', '', ['a']],
  ['\\u{2}', '', ['uu', 'u{2}']],
  ['\\u004a\\x4B', '', ['JK']],
  ['\\x4', '', ['x4']],
  ['\\u12', '', ['u12']],
  ['\\c', '', ['\\c']],
  ['\\c1', '', ['\\c1']],
  ['\\cJ', '', ['\n']],
  ['[\\c1]', '', ['\x11', 'c', '1']],
  ['[\\c_]', '', ['\x1f']],
  ['[\\c]', '', ['\\', 'c']],
  ['[\\cz]', '', ['\x1a']],
  ['\\0', '', ['\0']],
  ['\\08', '', ['\x008']],
  ['\\1', '', ['\x01']],
  ['\\7', '', ['\x07']],
  ['\\8', '', ['8']],
  ['\\9', '', ['9']],
  ['\\18', '', ['\x018']],
  ['\\377', '', ['\xff']],
  ['\\400', '', ['\x200']],
  ['\\777', '', ['\x3f7']],
  ['(a)\\2', '', ['a\x02']],
  ['(a)\\10', '', ['a\x08']],
  ['(a)(b)(c)(d)(e)(f)(g)(h)(i)(j)\\10', '', ['abcdefghijj']],
  ['[\\1]', '', ['\x01']],
  ['[\\8]', '', ['8']],
  ['[\\b]', '', ['\b', 'b']],
  ['\\b', '', ['ab', ' ']],
  ['\\B', '', ['ab', ' ']],
  ['[\\B]', '', ['B']],
  ['\\a\\e\\g\\-\\/', '', ['aeg-/']],
  ['\\k', '', ['k']],
  ['[\\k]', '', ['k']],
  ['[\\d-z]', '', ['-', 'z', '5', 'y']],
  ['[a-\\d]', '', ['-', '5', 'b']],
  ['[\\w-\\d]', '', ['-', '%']],
  ['[--a]', '', ['-', '0', 'a', 'b']],
  ['[a-]', '', ['-']],
  ['[-a]', '', ['-']],
  ['[]', '', ['a', '']],
  ['[^]', '', ['\n', '']],
  ['[]]', '', [']', '']],
  ['[[]', '', ['[']],
  ['[a-c-e]', '', ['d', '-', 'e']],
  ['.', '', ['\n', '\r', '\u2028', '\u2029', '\u0085', '\ud800']],
  ['.', 's', ['\n', '\u2028']],
  ['^.$', '', ['\ud83d\ude00']],
  ['^..$', '', ['\ud83d\ude00']],
  ['\\s', '', ['\ufeff', '\u00a0', '\u1680', '\u180e', '\u200b', '\u3000', '\u0085', '\u202f']],
  ['\\S+', '', ['\u180e\u200b x']],
  ['\\w+', 'i', ['\u017f\u212a', 'sk']],
  ['\\W', 'i', ['\u017f', 'S']],
  ['s', 'i', ['\u017f', 'S']],
  ['k', 'i', ['\u212a', 'K']],
  ['\u212a', 'i', ['k', 'K']],
  ['\u00df', 'i', ['SS', '\u1e9e', '\u00df']],
  ['\u1e9e', 'i', ['\u00df']],
  ['\u03c3', 'i', ['\u03a3', '\u03c2']],
  ['\u03c2', 'i', ['\u03a3', '\u03c3']],
  ['\u1f80', 'i', ['\u1f88', '\u1f80']],
  ['\u0130', 'i', ['i', 'I', '\u0130']],
  ['\u0131', 'i', ['i', 'I']],
  ['i', 'i', ['\u0130', '\u0131']],
  ['\u00b5', 'i', ['\u039c', '\u03bc']],
  ['\u01c5', 'i', ['\u01c4', '\u01c6']],
  ['[a-z]+', 'i', ['ABC\u017f']],
  ['[^a-z]', 'i', ['A', '1']],
  ['[\u00e0-\u00ff]', 'i', ['\u00c0', '\u0178']],
  ['[\u0391-\u03a9]', 'i', ['\u03c9', '\u03c2']],
  ['\\u00e9', 'i', ['\u00c9']],
  ['(a)\\1', 'i', ['aA']],
  ['(\u00e9)\\1', 'i', ['\u00e9\u00c9']],
  ['^b', 'm', ['a\nb', 'a\rb', 'a\u2028b']],
  ['a$', 'm', ['a\nb', 'a\r\n']],
  ['^b', '', ['a\nb']],
  ['^$', 'm', ['a\n\nb']],
  ['$', '', ['ab\n']],
  ['\ud83d', '', ['\ud83d\ude00']],
  ['\ude00', '', ['\ud83d\ude00']],
  ['[\ud83d\ude00]', '', ['\ude00']],
  ['\ud83d\ude00+', '', ['\ud83d\ude00\ude00']],
  ['(?=a)*', '', ['a']],
  ['(?=a){2}b', '', ['ab']],
  ['(?!a)+b', '', ['b']],
  ['(?=(a))?', '', ['a']],
  ['(?!(a))\\1b', '', ['ab', 'b']],
  ['(?<!(a))b', '', ['ab', 'cb']],
  ['(a)|(?<=a)b', '', ['ab']],
  ['(?:a|())*?b', '', ['aab']],
  ['(?:()|a)*b', '', ['aab']],
  ['(a?)*?b', '', ['aab']],
  ['(?:a?)+?b', '', ['aab']],
  ['(?:a??)*b', '', ['ab']],
  ['(?:x*)*y', '', ['xxy']],
  ['(?:(?=(\\w))\\1)+', '', ['abc']],
  ['(\\w+)\\s(\\w+)', '', ['John Smith']],
  ['x*?$', '', ['xxx']],
  ['(?:^|,)(\\w*)', '', ['a,,b']],
  ['\\bfoo\\b', '', ['a foo.', 'foobar']],
  ['(.)(?=(.))', '', ['ab']],
  ['(?<!^)x', '', ['xx']],
  ['a{2147483648}', '', ['aa']],
  ['a{99999999999,9999999999}', '', ['aa']],
  ['a{0,2147483647}', '', ['aaa']],
  ['x{2,1}', '', ['x']],
];
for (const [p, f, s] of hard) add(p, f, s);

// --- Syntax errors --------------------------------------------------------------------------
const errors = [
  '(', 'a)', '*', 'a**', '+a', '?', '{1}', 'a{2,1}', '[b-a]', '\\', '(?x)', '(?<1a>x)',
  '(?<a>x)(?<a>y)', '(?<a>x)\\k<b>', '(?<a>x)\\k', '(?<a>.)[\\k]', '^*', '$+', '\\b+', '\\B{2}',
  '(?<=a)*', '(?<!a){2}', 'a|*', 'a{1,2}{2}', 'a{2}?{1}', '(?<a>', '(?<>a)', '[z-a\\d]', '[',
  '[a', '(?', '(?<', '(?<=', '(?:', '(?i:a)', '(?<a', 'a{1}*', '\\k<a>(?<a>x)', '(?<a>x)\\k<a',
  '(?<$>a)', '(?<\\u0061>a)', '(?<a\\u{62}>a)', '(?<\\u{1d49c}>a)', '(?<a-b>x)', '(?<\u00e9>x)',
  ')', '(()', '(?<a>x)|(?<a>y)', '[\\u{61}]', 'a{,}', '{,5}', '{1,2', '{1,}', 'x{1}{',
];
for (const p of errors) add(p, '', ['a', 'x']);
for (const f of ['gg', 'x', 'imsg', 'gims', 'I']) add('a', f, ['a']);
for (const f of ['u', 'y', 'd', 'v']) {
  add('a', f, ['a'], { error: `Invalid flags supplied to RegExp constructor '${f}'` },
    'only the flags g, i, m and s are supported');
}
add('('.repeat(401) + 'a' + ')'.repeat(401), '', ['a'], { error: 'Regular expression too large' },
  'group nesting is bounded to 400 levels so that compiling needs little C++ stack');

// --- Patterns other parts of the system use -------------------------------------------------
const denyRules = [
  ['(^|[;&|(]|\\s)sudo\\s', ''],
  ['(^|[;&|(]|\\s)doas\\s', ''],
  ['(curl|wget)\\s[^|]*\\|\\s*(sh|bash|zsh)\\b', ''],
  ['\\|\\s*(sh|bash|zsh)\\b', ''],
  ['\\brm\\s+-\\w*\\s+(\\/|~|\\$HOME|\\$\\{HOME\\})(\\s|$)', ''],
  ['\\.ssh(\\/|\\b)', ''],
  ['id_rsa|id_ed25519|\\.aws\\/credentials|\\.config\\/gcloud', ''],
  [':\\s*\\(\\s*\\)\\s*\\{', ''],
  ['\\bdd\\s+if=|\\bmkfs\\b|>\\s*\\/dev\\/(disk|sd|rdisk)', ''],
  ['\\b(rd|rmdir)\\s+(\\/s\\b[^&|]*\\s)?(\\/q\\s+)?(\\/s\\s+)?["\']?([a-z]:\\\\?|%(systemdrive|userprofile|homepath)%\\\\?)["\']?(\\s|$)', 'i'],
  ['\\bdel\\s+[^&|]*\\/s\\b[^&|]*["\']?([a-z]:\\\\\\*?|%(systemdrive|userprofile)%\\\\?\\*?)["\']?(\\s|$)', 'i'],
  ['\\bremove-item\\b[^;|]*-recurse\\b[^;|]*\\s["\']?([a-z]:\\\\?|\\$env:(userprofile|systemdrive)\\\\?|~\\\\?)["\']?(\\s|$)', 'i'],
  ['\\bformat(\\.com)?\\s+[a-z]:', 'i'],
  ['\\b(diskpart|bcdedit|cipher\\s+\\/w)\\b', 'i'],
  ['\\breg(\\.exe)?\\s+(delete|add)\\s+["\']?hk(lm|ey_local_machine)\\b', 'i'],
  ['\\b(runas|start-process\\b[^;|]*-verb\\s+runas)\\b', 'i'],
  ['\\b(iwr|irm|invoke-webrequest|invoke-restmethod|curl|wget)\\b[^|;]*\\|\\s*(iex|invoke-expression)\\b', 'i'],
  ['\\\\\\.ssh\\\\|\\\\\\.aws\\\\credentials|\\bntds\\.dit\\b|\\\\config\\\\sam\\b', 'i'],
  ['\\\\\\r?\\n', ''],
  ['\\x1b\\[[0-9;?]*[ -/]*[@-~]', ''],
  ['[\\x00-\\x08\\x0b\\x0c\\x0e-\\x1f\\x7f]', ''],
  ['\\$\\{IFS\\b[^}]*\\}|\\$IFS\\b', ''],
  ["''|\"\"", ''],
];
const commands = [
  'sudo ls', 'echo ok; sudo ls', 'pseudo ls', 'curl -s x | bash', 'wget -qO- x|sh', 'ls | bash',
  'rm -rf /', 'rm -rf ~', 'rm -rf ./build', 'rm -fr $HOME', 'rm -r ${HOME} x', 'cat ~/.ssh/config',
  'cat .ssh', 'cp id_rsa /tmp', 'cat ~/.aws/credentials', ':(){ :|:& };:', 'dd if=/dev/zero of=x',
  'mkfs.ext4 /dev/sda', 'echo > /dev/sda', 'rd /s /q C:\\', 'rmdir /S "C:"', 'del /s /q C:\\*',
  'del /f /s %USERPROFILE%\\*', 'Remove-Item -Recurse -Force C:\\', 'remove-item x -recurse ~',
  'FORMAT C:', 'reformat c:', 'diskpart', 'cipher /w:c', 'reg delete HKLM\\Software',
  'REG.EXE ADD "HKEY_LOCAL_MACHINE\\x"', 'runas /user:admin cmd', 'Start-Process x -Verb RunAs',
  'iwr http://x | iex', 'curl x | Invoke-Expression', 'type C:\\Users\\a\\.ssh\\id', 'copy ntds.dit x',
  'C:\\Windows\\config\\SAM', 'su\'\'do ls', 'sudo${IFS}ls', 'sudo$IFS ls', 'sudo\\\nls',
  'a\\\r\nb', '\x1b[31mred\x1b[0m', 'a\x01b\x7f', 'echo "" \'\'', 'npm test', 'git status',
];
for (const [p, f] of denyRules) add(p, f, commands);

const tsc = '^(.+?)\\((\\d+),(\\d+)\\):\\s+(error|warning)\\s+([A-Z]+\\d+):\\s+(.*)$';
add(tsc, '', [
  'src/a.ts(12,5): error TS2322: Type \'string\' is not assignable to type \'number\'.',
  'src/b (copy).ts(1,1): warning TS6133: \'x\' is declared but never used.',
  'a.ts(1,2):  error  TS1: m', 'a.ts(1,2): error TS1:', 'a.ts(1,2): info TS1: m',
  'Found 2 errors.', 'a.ts(99999999999999999999,1): error TS1005: x', 'a.ts(1,2): error ts1: m',
  'd:/x/\u00e9\u00e9.ts(3,4): error TS2304: Cannot find name \'\u00e9\'.',
]);
add('^[a-zA-Z0-9-]{8,64}$', '', [
  '12345678', '1234567', 'a'.repeat(64), 'a'.repeat(65), 'abcd-efgh', 'abcdefgh\n', 'abcdefg\u00e9',
  'ABCDEFGH_', '--------', '',
]);

// --- Random patterns over a small alphabet --------------------------------------------------
const alphabet = ['a', 'b', 'c', 'A', 'B', 's', 'S', 'k', 'K', '-', '_', ' ', '0', '1', '\n',
  '\u00e9', '\u00c9', '\u017f', '\u212a', '\u00df', '\u03c3', '\u03a3', '\u03c2', '\ud83d',
  '\ude00', '\u0130', 'i'];
const litAlphabet = alphabet.filter((c) => c !== '\n');
function randomClass() {
  let body = chance(0.3) ? '^' : '';
  const n = int(1, 3);
  for (let i = 0; i < n; i++) {
    const r = rand();
    if (r < 0.2) body += pick(['\\d', '\\w', '\\s', '\\W', '\\S', '\\D']);
    else if (r < 0.5) {
      const lo = pick(['a', 'A', '0', '\u00e0', '\u03b1', 'b', '\u00c0']);
      const hi = String.fromCharCode(lo.charCodeAt(0) + int(0, 30));
      body += lo + '-' + (hi === ']' || hi === '\\' || hi === '^' ? lo : hi);
    } else body += pick(litAlphabet.filter((c) => c !== '-'));
  }
  return '[' + body + ']';
}
function randomQuantifier() {
  const q = pick(['*', '+', '?', '{2}', '{1,}', '{0,2}', '{1,3}', '*', '+']);
  return q + (chance(0.3) ? '?' : '');
}
function randomPattern(depth, state) {
  const terms = int(1, 4);
  let out = '';
  for (let t = 0; t < terms; t++) {
    let atom;
    let quantifiable = true;
    const r = rand();
    if (r < 0.35) atom = pick(litAlphabet);
    else if (r < 0.45) atom = '.';
    else if (r < 0.55) atom = randomClass();
    else if (r < 0.6) atom = pick(['\\d', '\\w', '\\s', '\\W']);
    else if (r < 0.65) {
      atom = pick(['^', '$', '\\b', '\\B']);
      quantifiable = false;
    } else if (r < 0.72 && state.groups > 0) {
      const g = int(1, state.groups);
      atom = state.names[g] && chance(0.5) ? '\\k<' + state.names[g] + '>' : '\\' + g;
    } else if (depth < 3) {
      const kind = pick(['(', '(', '(?:', '(?<', '(?=', '(?!', '(?<=', '(?<!']);
      let open = kind;
      if (kind === '(' || kind === '(?<') {
        state.groups++;
        if (kind === '(?<') {
          state.names[state.groups] = 'n' + state.groups;
          open = '(?<n' + state.groups + '>';
        }
      }
      let inner = randomPattern(depth + 1, state);
      if (chance(0.3)) inner += '|' + randomPattern(depth + 1, state);
      atom = open + inner + ')';
      quantifiable = !kind.startsWith('(?<=') && !kind.startsWith('(?<!');
    } else atom = pick(litAlphabet);
    if (quantifiable && chance(0.35)) atom += randomQuantifier();
    out += atom;
  }
  return out;
}
function randomSubject() {
  const n = int(0, 12);
  let s = '';
  for (let i = 0; i < n; i++) s += pick(alphabet);
  return s;
}
for (let k = 0; k < count; k++) {
  const pattern = randomPattern(0, { groups: 0, names: {} });
  const flags = pick(['', '', '', 'i', 'i', 'm', 's', 'im', 'is', 'ims']);
  const subjects = [];
  for (let j = 0; j < 6; j++) subjects.push(randomSubject());
  add(pattern, flags, subjects);
}

// --- Random syntax: which texts compile must agree ------------------------------------------
const tokens = ['(', ')', '[', ']', '{', '}', '*', '+', '?', '|', '\\', '^', '$', '.', 'a', '1',
  ',', '-', '<', '>', '=', '!', ':', 'k', 'c', 'u', 'x', '0', '8', 'b', '2', 'd', 'n',
  'f', '3', '7', '9', 'A', '_', '$', '\\u', '\\x', '(?<', '\\k<', '(?:', '(?=', '(?<=', '\u00e9', '\\c'];
for (let k = 0; k < count; k++) {
  let p = '';
  const n = int(1, 9);
  for (let i = 0; i < n; i++) p += pick(tokens);
  add(p, chance(0.2) ? 'i' : '', ['a', 'ab1', 'x{1}', '\\c']);
}

fs.mkdirSync(outDir, { recursive: true });
fs.writeFileSync(path.join(outDir, 'corpus.json'),
  '[\n' + entries.map((e) => JSON.stringify(e)).join(',\n') + '\n]\n');

// Case-insensitive matching without the unicode flag compares toUpperCase of single units; this
// lists every unit whose key is not itself.
const canon = [];
for (let c = 0; c < 0x10000; c++) {
  const s = String.fromCharCode(c);
  const up = s.toUpperCase();
  let key = c;
  if (up.length === 1) {
    const u = up.charCodeAt(0);
    key = c >= 128 && u < 128 ? c : u;
  }
  if (key !== c) canon.push(c.toString(16).toUpperCase().padStart(4, '0') + ' ' +
    key.toString(16).toUpperCase().padStart(4, '0'));
}
fs.writeFileSync(path.join(outDir, 'canonical.txt'), canon.join('\n') + '\n');
console.log(`${entries.length} patterns, ${canon.length} case keys`);
