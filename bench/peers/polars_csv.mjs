// CSV -> CSV through Polars (nodejs-polars): read the whole file, write it back.
//   node polars_csv.mjs IN OUT   (NODE_PATH names the folder the packages were installed in)
import { createRequire } from "node:module";
import path from "node:path";

const require = createRequire(path.join(path.resolve(process.env.NODE_PATH ?? "."), "x.js"));
const pl = require("nodejs-polars");
const [input, output] = process.argv.slice(2);
pl.readCSV(input).writeCSV(output);
