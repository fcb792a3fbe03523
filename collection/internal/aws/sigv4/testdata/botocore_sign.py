#!/usr/bin/python3
"""Signs requests with botocore's SigV4 signer, the reference the signer's tests compare with.

Reads a JSON list of cases from standard input, each
  {"method", "url", "headers": [[name, value], ...], "body", "region", "service",
   "key", "secret", "token", "time": "YYYYmmddTHHMMSSZ"}
and writes a JSON list of {"canonical_request", "string_to_sign", "authorization"}.
"""
import datetime
import json
import sys
from unittest import mock

from botocore.auth import SigV4Auth
from botocore.awsrequest import AWSRequest
from botocore.credentials import Credentials


class RecordingSigV4Auth(SigV4Auth):
    """botocore's signer, keeping the canonical request and string to sign it computed."""

    def canonical_request(self, request):
        self.seen_canonical = super().canonical_request(request)
        return self.seen_canonical

    def string_to_sign(self, request, canonical_request):
        self.seen_string_to_sign = super().string_to_sign(request, canonical_request)
        return self.seen_string_to_sign


def sign(case):
    req = AWSRequest(method=case["method"], url=case["url"], data=case["body"].encode())
    for name, value in case["headers"]:
        req.headers[name] = value
    creds = Credentials(case["key"], case["secret"], case["token"] or None)
    auth = RecordingSigV4Auth(creds, case["service"], case["region"])
    when = datetime.datetime.strptime(case["time"], "%Y%m%dT%H%M%SZ")
    with mock.patch("botocore.auth.datetime") as dt:
        dt.datetime.utcnow.return_value = when
        auth.add_auth(req)
    return {
        "canonical_request": auth.seen_canonical,
        "string_to_sign": auth.seen_string_to_sign,
        "authorization": req.headers["Authorization"],
    }


json.dump([sign(c) for c in json.load(sys.stdin)], sys.stdout)
