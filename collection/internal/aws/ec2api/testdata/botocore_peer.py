#!/usr/bin/python3
"""botocore's EC2 and instance-metadata clients against the scripted fake of the tests.

Usage: botocore_peer.py <fake base URL>. Calls DescribeTags and DescribeInstances with static
credentials, then reads the instance role's credentials and the region from instance metadata,
and writes what botocore decoded as one JSON object.
"""
import json
import sys

import botocore.session
from botocore.config import Config
from botocore.utils import InstanceMetadataFetcher, InstanceMetadataRegionFetcher

base = sys.argv[1]
session = botocore.session.get_session()
ec2 = session.create_client(
    "ec2",
    region_name="us-west-2",
    endpoint_url=base,
    aws_access_key_id="AKIDEXAMPLE",
    aws_secret_access_key="wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY",
    aws_session_token="session-token",
    config=Config(retries={"max_attempts": 0}),
)
tags = ec2.describe_tags(Filters=[{"Name": "resource-id", "Values": ["i-1234567890abcdef0"]}])
instances = ec2.describe_instances(InstanceIds=["i-1234567890abcdef0"])
creds = InstanceMetadataFetcher(timeout=5, num_attempts=1, base_url=base).retrieve_iam_role_credentials()
region = InstanceMetadataRegionFetcher(timeout=5, num_attempts=1, base_url=base).retrieve_region()

out = {
    "tags": [[t["Key"], t["ResourceId"], t["ResourceType"], t["Value"]] for t in tags["Tags"]],
    "next_token": tags.get("NextToken", ""),
    "instances": [
        [
            r["ReservationId"],
            r["OwnerId"],
            i["InstanceId"],
            i["ImageId"],
            i["InstanceType"],
            i["State"]["Name"],
            i["PrivateDnsName"],
            i["PrivateIpAddress"],
            i["Placement"]["AvailabilityZone"],
            [[t["Key"], t["Value"]] for t in i.get("Tags", [])],
        ]
        for r in instances["Reservations"]
        for i in r["Instances"]
    ],
    "role_access_key": creds.get("access_key", ""),
    "role_token": creds.get("token", ""),
    "region": region or "",
}
json.dump(out, sys.stdout)
