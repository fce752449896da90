# SPDX-License-Identifier: MIT
"""Every consumer accepts mkbcrypt's hash of every password it can take and
refuses a wrong password, except exactly where crypt_blowfish's "$2a$"
handling departs from bcrypt: there the standard consumers accept and the
crypt_blowfish-based ones reject."""
import os
import subprocess

import bcrypt
import pytest

import environment
from conftest import NOT_TAKEN, OUTCOMES, PASSWORDS, Unavailable
from consumers import CONSUMERS, CRYPT_BLOWFISH

# A password that a consumer cannot take at all (bytes where it takes text
# only, say) is no check of it: such pairs go to the closing table, with the
# reason, instead of being tried.
TAKEN = []
for _consumer in CONSUMERS:
    for _password in PASSWORDS:
        if _reason := _consumer.cannot_take(_password.value):
            OUTCOMES[_consumer.name, _password.name] = "skipped"
            NOT_TAKEN.append(f"{_consumer.name}, {_password.name}: {_reason}")
        else:
            TAKEN.append(pytest.param(_consumer, _password, id=f"{_consumer}-{_password}"))

pytestmark = pytest.mark.interop


def skip_where_it_cannot_run(consumer, password=None):
    """Skips a check of a consumer that this account or machine cannot run, recording that for the table."""
    if lacking := consumer.lacking():
        if password:
            OUTCOMES[consumer.name, password.name] = "not run"
        environment.skip_for_environment(f"{lacking}: {consumer.name}")


@pytest.mark.parametrize("consumer", CONSUMERS, ids=str)
def test_consumer_can_be_set_up_and_run(consumer, verdicts):
    # A consumer that cannot run fails here once, with the cause in one line;
    # its tests of each password are then skipped, not tried again.
    skip_where_it_cannot_run(consumer)
    result = verdicts(consumer)
    if isinstance(result, Unavailable):
        pytest.fail(f"{consumer.name}: {result.cause}", pytrace=False)


@pytest.mark.parametrize("consumer, password", TAKEN)
def test_consumer_verifies_the_hash(consumer, password, verdicts):
    skip_where_it_cannot_run(consumer, password)
    result = verdicts(consumer)
    if isinstance(result, Unavailable):
        OUTCOMES[consumer.name, password.name] = "unavailable"
        pytest.skip(f"{consumer.name} is unavailable (see its set-up test)")
    accepts, accepts_wrong = result[password.name]
    expected = not (password.crypt_blowfish_rejects and consumer.family == CRYPT_BLOWFISH)
    any_password = consumer.accepts_any(password.value)
    OUTCOMES[consumer.name, password.name] = ("accepts" if accepts else "rejects") + (", and any" if any_password else "")
    assert accepts == expected, f"{consumer.name} ({consumer.family}) {'accepted' if accepts else 'rejected'}"
    if any_password:
        assert accepts_wrong, f"{consumer.name} refused a wrong password, where {any_password}"
    else:
        assert not accepts_wrong, f"{consumer.name} accepted a wrong password"


def test_syncthing_also_takes_the_latin1_bytes_of_a_utf8_password():
    # Syncthing's particular: a password that fails is tried again read as
    # Latin-1 and turned into UTF-8, so the Latin-1 bytes of a UTF-8 password
    # open it too, where a standard verifier refuses them. Nothing else gets in.
    consumer = next((consumer for consumer in CONSUMERS if consumer.name == "Syncthing GUI"), None)
    if consumer is None:
        pytest.skip("the servers are not among the consumers chosen (INTEROP_CONSUMERS)")
    skip_where_it_cannot_run(consumer)
    if missing := consumer.missing():
        pytest.fail(missing, pytrace=False)
    text = "p\u00e4ssw\u00f6rd"
    hashed = subprocess.run([os.environ["MKBCRYPT"], text.encode()], capture_output=True, timeout=30,
                            check=True).stdout
    latin1 = text.encode("latin-1")
    assert consumer.verify([(hashed, text.encode()), (hashed, latin1), (hashed, b"passw\xf6rd")]) == \
        [True, True, False]
    assert not bcrypt.checkpw(latin1, hashed)
