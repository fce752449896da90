// SPDX-License-Identifier: MIT
// validate.js SBOM...: checks each CycloneDX JSON document against the schema
// of the version it declares, strictly, with CycloneDX's own library; prints
// one line per document, "FILE: valid" or "FILE: invalid: ERRORS", and ends
// with status 1 if any is invalid.
'use strict';
const fs = require('fs');
const { Validation } = require('@cyclonedx/cyclonedx-library');

(async () => {
  let failed = false;
  for (const file of process.argv.slice(2)) {
    const text = fs.readFileSync(file, 'utf8');
    const version = JSON.parse(text).specVersion;
    const errors = await new Validation.JsonStrictValidator(version).validate(text);
    failed ||= errors !== null;
    console.log(`${file}: ${errors === null ? `valid CycloneDX ${version}` : `invalid: ${JSON.stringify(errors)}`}`);
  }
  process.exit(failed ? 1 : 0);
})();
