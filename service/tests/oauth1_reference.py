#!/usr/bin/python3
# Signs each request of a JSON list (read from the file named by the first argument) with
# python3-oauthlib's implementation of the OAuth 1.0a signature (base string URI, parameter
# normalisation, base string, HMAC-SHA1) and prints one signature per line.
import json
import sys

from oauthlib.oauth1.rfc5849 import signature

with open(sys.argv[1], encoding="utf-8") as f:
    cases = json.load(f)
for case in cases:
    params = [tuple(p) for p in case["params"]] + [
        ("oauth_consumer_key", case["consumer_key"]),
        ("oauth_nonce", case["nonce"]),
        ("oauth_signature_method", "HMAC-SHA1"),
        ("oauth_timestamp", case["timestamp"]),
        ("oauth_version", "1.0"),
    ]
    if case["token"]:
        params.append(("oauth_token", case["token"]))
    base = signature.signature_base_string(
        case["method"],
        signature.base_string_uri(case["url"]),
        signature.normalize_parameters(params),
    )
    print(signature.sign_hmac_sha1(base, case["consumer_secret"], case["token_secret"]))
