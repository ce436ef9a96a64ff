[
[["speed","30","maxSpeed","60","region","a&b <c>","from","say \"hi\" \\ back","to","tab\u0009cr\u000dlf\u000aend","ogc_fid","0"],
4977,6123,14977,7123]
]
