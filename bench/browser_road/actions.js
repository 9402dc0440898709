// The fixed action list of the browser benchmark, in the form of a `browser` request, and the
// text its last step must read. Round n types its own name, so a stale page cannot pass.
'use strict';

function actionList(base, n) {
  return [
    { type: 'goto', url: base + '/form.html' },
    { type: 'fill', selector: '#name', text: 'bench ' + n },
    { type: 'click', selector: '#go' },
    { type: 'extractText', selector: '#out' },
  ];
}

const expectedText = (n) => 'Hello, bench ' + n + '!';

module.exports = { actionList, expectedText };
