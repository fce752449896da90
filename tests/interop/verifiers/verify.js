// SPDX-License-Identifier: MIT
// Reads "HASH HEX-PASSWORD" lines; answers each with "accept" or "reject"
// from bcryptjs. bcryptjs takes a string, so the password bytes must be UTF-8.
const bcrypt = require('bcryptjs');

for (const line of require('fs').readFileSync(0, 'ascii').split('\n')) {
    if (line === '') continue;
    const space = line.indexOf(' ');
    const password = Buffer.from(line.slice(space + 1), 'hex').toString('utf8');
    console.log(bcrypt.compareSync(password, line.slice(0, space)) ? 'accept' : 'reject');
}
