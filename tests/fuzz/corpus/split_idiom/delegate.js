var split = createFixedLengthSplitFn(2, 'big');
function handler(client, data) { return split(client, data); }
