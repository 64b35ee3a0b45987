// Validates Kubernetes objects against the Kubernetes API's OpenAPI schema, offline (the schemas ship
// with kubernetes-models): every object of the JSON array in the file named, or one message per
// object that fails and exit status 1. An object of a kind with no model here fails too.
import { readFileSync } from "node:fs";

const groups = {
  "": "kubernetes-models",
  "monitoring.coreos.com": "@kubernetes-models/prometheus-operator",
};

async function modelOf(apiVersion, kind) {
  const slash = apiVersion.indexOf("/");
  const group = slash < 0 ? "" : apiVersion.slice(0, slash);
  const version = slash < 0 ? apiVersion : apiVersion.slice(slash + 1);
  const pkg = groups[group] ?? "kubernetes-models";
  const path = group === "" ? `${pkg}/${version}/${kind}` : `${pkg}/${group}/${version}/${kind}`;
  const module = await import(path);
  return module[kind] ?? module.default;
}

const objects = JSON.parse(readFileSync(process.argv[2], "utf8"));
let failed = 0;
for (const object of objects) {
  const what = `${object.kind}/${object.metadata?.name}`;
  try {
    const Model = await modelOf(object.apiVersion, object.kind);
    new Model(object).validate();
    console.log(`valid: ${what}`);
  } catch (error) {
    failed += 1;
    console.log(`INVALID: ${what}: ${error.message}`);
  }
}
process.exit(failed ? 1 : 0);
