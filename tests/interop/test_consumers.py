# SPDX-License-Identifier: MIT
"""Every consumer accepts mkbcrypt's hash of every password it can take and
refuses a wrong password, except exactly where crypt_blowfish's "$2a$"
handling departs from bcrypt: there the standard consumers accept and the
crypt_blowfish-based ones reject."""
import pytest

from conftest import OUTCOMES, PASSWORDS
from consumers import CONSUMERS, CRYPT_BLOWFISH

pytestmark = pytest.mark.interop


@pytest.mark.parametrize("password", PASSWORDS, ids=str)
@pytest.mark.parametrize("consumer", CONSUMERS, ids=str)
def test_consumer_verifies_the_hash(consumer, password, verdicts):
    if consumer.text_only and not password.is_text:
        OUTCOMES[consumer.name, password.name] = "skipped"
        pytest.skip(f"{consumer.name} takes the password as text, and {password.name} is not UTF-8")
    accepts, accepts_wrong = verdicts(consumer)[password.name]
    expected = not (password.crypt_blowfish_rejects and consumer.family == CRYPT_BLOWFISH)
    OUTCOMES[consumer.name, password.name] = "accepts" if accepts else "rejects"
    assert accepts == expected, f"{consumer.name} ({consumer.family}) {'accepted' if accepts else 'rejected'}"
    assert not accepts_wrong, f"{consumer.name} accepted a wrong password"
